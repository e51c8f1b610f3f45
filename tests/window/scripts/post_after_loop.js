// Asks the harness to hand the main thread a job from a worker once the event
// loop has ended, then ends the run.
const b = window.__SORVIO_BRIDGE__;
await b.invoke('harness_post_after_loop', {});
await b.invoke('harness_done', { posted: true });
