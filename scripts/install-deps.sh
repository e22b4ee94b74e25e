#!/usr/bin/env bash
# Installs the Debian packages Quillkeep needs to build, test and run.
# Idempotent: only what is missing is installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost-regex-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libuchardet-dev libcpp-httplib-dev libssl-dev
  libxml2-dev  # providers: sitemaps, feeds and the feed links of a start page
  zlib1g-dev   # providers: gzip-compressed sitemaps
  qt6-base-dev qt6-webengine-dev libgl-dev fonts-noto-cjk
  fp-utils xchm xvfb xauth xdg-utils
  imagemagick xdotool  # screenshots of the CHM viewer under Xvfb
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
