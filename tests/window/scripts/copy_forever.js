// Runs inside the page: one copy through the shell's fs service, which the
// test kills the window in the middle of. HARNESS_ARG: {from, to}.
const { from, to } = JSON.parse(HARNESS_ARG);
await window.__SORVIO_BRIDGE__.invoke('plugin:fs|copy_file', { from, to });
