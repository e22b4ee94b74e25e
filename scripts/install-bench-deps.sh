#!/usr/bin/env bash
# Installs what bench/mirror_table.sh needs besides the build: nginx to serve
# the generated blog, wget2 to time against, GNU time for CPU and peak memory,
# curl for the raw transfer. Only what is missing is installed.
set -euo pipefail

missing=()
for p in nginx-light wget2 time curl python3; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
((${#missing[@]} == 0)) && exit 0

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
