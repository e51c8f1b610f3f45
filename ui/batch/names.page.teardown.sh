#!/bin/bash
# Undoes the mount of names.page.setup.sh.
f="$1"
if mountpoint -q "$f/far"; then umount "$f/far" || umount -l "$f/far"; fi
