#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds the
# command-line program, serves the sample blog (samples/blog) on 127.0.0.1 with
# a small static server started and stopped here, backs it up with
# `quillkeep backup` and says where the copy and its info.html are.
#
# The copy goes under build/sample-backups/ unless a destination folder is
# given as the first argument.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quillkeep

destination=${1:-$root/build/sample-backups}
mkdir -p "$destination"

# A free port on the loopback interface, and the sample served on it.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root/samples/blog" >/dev/null 2>&1 &
server=$!
output=$(mktemp)
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$output"
}
trap cleanup EXIT

address="http://127.0.0.1:$port/index.html"
for _ in $(seq 100); do
  if python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=1)' "$address" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

echo "Backing up the sample blog at $address"
status=0
# --proxy "": straight to 127.0.0.1, whatever http_proxy says.
./build/quillkeep backup "$address" "$destination" --proxy "" | tee "$output" || status=${PIPESTATUS[0]}
folder=$(tail -n 1 "$output")

case $status in
  0 | 3)
    echo
    echo "The copy of the sample blog is in:  $folder"
    echo "Its result page (counts, saved pages, failures):  $folder/info.html"
    if [ "$status" -eq 3 ]; then
      echo "(The sample has a few broken links on purpose: they are the failures listed there.)"
    fi
    echo "Open it with:  xdg-open \"$folder/info.html\""
    ;;
  *)
    echo "quillkeep backup ended with status $status" >&2
    exit "$status"
    ;;
esac
