#!/usr/bin/env bash
# Installs every Debian package KIVO builds, tests or benchmarks with.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev libpng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev libcurl4-openssl-dev libcpp-httplib-dev libboost1.81-dev
  libonig-dev libutf8proc-dev libsodium-dev libjemalloc-dev
  libtorch-dev libopenblas-dev libdnnl-dev
  libvips-dev libexif-dev libseccomp-dev
  libbrotli-dev chromium xdg-utils libglib2.0-bin
  libwebkit2gtk-4.1-dev desktop-file-utils xvfb xdotool imagemagick minisign
  python3-torch python3-numpy python3-pil ffmpeg
  libboost-url1.81-dev python3-venv
  curl hyperfine ccache time
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
