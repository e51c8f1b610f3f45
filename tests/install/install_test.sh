#!/bin/sh
# Installs the build into a temporary DESTDIR with a system prefix and checks
# what a desktop needs to find and start the application.
#   install_test.sh BUILD_DIR
set -u
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail=0
check() {  # check DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null || { echo "FAILED: cmake --install"; exit 1; }
root=$dest/usr
exe=$root/bin/sorvio

check "the program is installed and executable" test -x "$exe"
check "the program is the application, not a script" sh -c "head -c 4 '$exe' | grep -q ELF"
check "the shipped program carries no test harness command" sh -c "! grep -aq harness_ '$exe'"

# The web extension lies where the program looks for it: a folder the
# program names relative to its own.
found=""
for rel in $(grep -ao '[./a-z0-9_-]*sorvio/webext' "$exe" | sort -u); do
  [ -f "$root/bin/$rel/libsorvio_webext.so" ] && found=$rel
done
check "the web extension is where the program looks for it ($found)" test -n "$found"

# So does the decoder every picture and video frame is decoded in.
found=""
for rel in $(grep -ao '\.\./[a-z0-9_/-]*sorvio' "$exe" | sort -u); do
  [ -x "$root/bin/$rel/sorvio-decode" ] && found=$rel
done
check "the decoder is where the program looks for it ($found)" test -n "$found"
check "the decoder is a program" sh -c "head -c 4 '$root/bin/$found/sorvio-decode' | grep -q ELF"

desktop=$root/share/applications/com.sorvio.app.desktop
check "a desktop entry is installed" test -f "$desktop"
check "the desktop entry is valid" desktop-file-validate "$desktop"
check "the desktop entry starts the installed program" grep -qx "Exec=sorvio" "$desktop"
check "the desktop entry carries the product name" grep -qx "Name=灵序坊 Sorvio" "$desktop"
icon=$(sed -n 's/^Icon=//p' "$desktop")
png=$root/share/icons/hicolor/512x512/apps/$icon.png
check "the icon the entry names is in the hicolor theme" test -f "$png"
check "the icon is a 512x512 PNG" sh -c "file '$png' | grep -q 'PNG image data, 512 x 512'"

exit $fail
