#!/usr/bin/env bash
# Builds what the benchmarks need, then runs every one of them and prints one
# table (figure, ours, peer, ratio, bar, met). Starts its own Xvfb when no
# display is set.
#   bench/run.sh [build-dir] [--busy N] [figure ...]
# --busy N measures every figure twice: as the machine is, and beside N
# processes that keep N cores busy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
# The first argument is the build folder when it is a folder or a path.
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ] && { [ -d "$1" ] || [ "${1#*/}" != "$1" ]; }; then
  build=$(realpath -m "$1")
  shift
fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3 --target benchmarks >/dev/null
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x900x24" python3 "$root/bench/run.py" "$build" "$@"
fi
exec python3 "$root/bench/run.py" "$build" "$@"
