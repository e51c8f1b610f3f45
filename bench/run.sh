#!/usr/bin/env bash
# Builds what the benchmarks need, then runs every one of them and prints one
# table (figure, ours, peer, ratio, bar, met). Starts its own Xvfb when no
# display is set.
#   bench/run.sh [build-dir] [figure ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
shift || true
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 --target benchmarks >/dev/null
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x900x24" python3 "$root/bench/run.py" "$build" "$@"
fi
exec python3 "$root/bench/run.py" "$build" "$@"
