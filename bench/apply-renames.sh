#!/bin/bash
# Applying 1,000 renames through the window (real bridge, real files, the
# crash record written before each move). Usage: bench/apply-renames.sh BUILD_DIR
set -e
build="${1:-build}"
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/sorvio-bench-apply-XXXXXX)"
trap 'rm -rf "$work"' EXIT
for r in 0 1 2 3 4; do
  mkdir -p "$work/files/run$r"
  (cd "$work/files/run$r" && seq -f 'DSC_%04g.jpg' 0 999 | xargs touch)
done
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
xvfb-run -a -s "-screen 0 1280x900x24" "$build/tests/sorvio_harness" --assets "$here/dist-harness" \
  --eval "$here/bench/scripts/apply_renames.js" --arg "$work/files" --timeout 120000 | tail -1
