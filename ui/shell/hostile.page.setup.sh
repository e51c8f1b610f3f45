#!/bin/bash
# A FIFO nobody writes to, and an ordinary file beside it.
set -e
mkdir -p "$1/special"
mkfifo "$1/special/pipe"
printf 'ordinary' > "$1/special/plain.txt"
