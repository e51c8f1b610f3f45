#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the interface's
# Vitest suites, then the native and real-window tests under a private X
# display.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
# The benchmarks are not run here, only built, so they cannot rot unseen.
cmake --build build -j"$(nproc)" --target benchmarks

echo "== interface tests =="
npm run --silent typecheck:tests
npx vitest run

echo "== native and window tests =="
cd build
xvfb-run -a -s "-screen 0 1280x900x24" ctest --output-on-failure -j"$(nproc)"
