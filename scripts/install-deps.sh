#!/usr/bin/env bash
# Installs the Debian packages Quillkeep needs to build, test and run.
# Idempotent: only what is missing is installed.
set -euo pipefail

packages=(
  # Building: the compiler (with its sanitizer runtimes), CMake with Ninja,
  # pkg-config for uchardet and cpp-httplib.
  build-essential cmake ninja-build pkg-config
  # The core: link patterns (Boost.Regex), downloads (libcurl), encoding
  # detection (uchardet); the command line (CLI11).
  libboost-regex-dev libcurl4-openssl-dev libuchardet-dev libcli11-dev
  # providers: sitemaps, feeds and the feed links of a start page (libxml2);
  # gzip-compressed sitemaps (zlib).
  libxml2-dev zlib1g-dev
  # The window: Qt Widgets and the browser pane (Qt Test comes with qt6-base-dev).
  qt6-base-dev qt6-webengine-dev
  # The window's fonts name Noto Sans CJK for the Chinese texts.
  fonts-noto-cjk
  # Qt's Chinese texts for the window's stock dialogs and buttons (qtbase_zh_CN.qm).
  qt6-translations-l10n
  # The CHM compiler (chmcmd), and chmls with which the tests read a CHM back.
  fp-utils
  # Opening the result page and the CHM (quillkeep --open, the window).
  xdg-utils
  # Tests: GoogleTest; the loopback test server (cpp-httplib, OpenSSL for its
  # digest authentication); the window's tests on a virtual display (xvfb-run
  # needs xauth); the layer check and scripts/run.sh (python3).
  libgtest-dev libcpp-httplib-dev libssl-dev xvfb xauth python3
  # The offline-copy test serves one of its fonts as the fixture blog's web font.
  fonts-dejavu-core
  # Benchmarks.
  libbenchmark-dev
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes.
  clang libclang-rt-14-dev
  # scripts/check-format.sh: the lines changed since the base commit (git),
  # held to .clang-format (clang-format, clang-format-diff).
  git clang-format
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
