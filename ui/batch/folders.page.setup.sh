#!/usr/bin/env bash
# Folders for folders.page.js: photos with a sub-folder, a folder a sync tool
# empties and removes while it is read, and a plain file.
set -euo pipefail
cd "$1"
mkdir -p photos/2024 sync/.sync-tmp sync/z
printf 'a' > photos/a.jpg
printf 'b' > photos/2024/b.jpg
printf 'c' > sync/c.jpg
printf 'p' > sync/.sync-tmp/part1
printf 'd' > sync/z/d.jpg
printf 'plain' > plain.txt
# The application's own folders, each holding a file a walk must never take
# in, and links that reach them: one to the data folder, one to the home.
for d in ../.local/share/com.sorvio.app ../.config/com.sorvio.app ../.cache/com.sorvio.app; do
  mkdir -p "$d"
  printf 'ours' > "$d/planted.jpg"
done
ln -s ../.local/share/com.sorvio.app data-link
ln -s .. home-link
