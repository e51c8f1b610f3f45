#!/bin/bash
# A folder to choose, and one beside it to open the chooser on.
set -e
mkdir -p "$1/pick/inner" "$1/last"
