#!/bin/bash
# Undoes the mounts and the locked file of safety.page.setup.sh.
f="$1"
data="$(dirname "$f")/.local/share/com.sorvio.app"
chattr -i "$f/disk/locked/锁住.jpg" 2>/dev/null
status=0
for m in "$data/webview" "$data" "$f/ro" "$f/far"; do
  if mountpoint -q "$m"; then umount "$m" || umount -l "$m" || status=1; fi
done
exit $status
