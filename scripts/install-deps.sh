#!/usr/bin/env bash
# Installs what building, running and testing veltrane need on Debian 12.
set -euo pipefail

packages=(build-essential cmake pkg-config binutils ffmpeg
          libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libgtest-dev)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
