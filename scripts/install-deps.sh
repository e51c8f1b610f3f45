#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libsodium-dev libbrotli-dev libsecret-1-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libx11-dev libxtst-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libwebp-dev libheif-dev libheif-examples
  fonts-noto-cjk fonts-noto-color-emoji
  gstreamer1.0-libav gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  xvfb xauth dbus dbus-x11 gnome-keyring desktop-file-utils file
  brotli minisign libimage-exiftool-perl ffmpeg ghostscript imagemagick qpdf openssl python3 tar gzip curl
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# Interface packages, exactly as the lockfile pins them.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
