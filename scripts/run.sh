#!/usr/bin/env bash
# Installs what is missing, builds Quillkeep and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/quillkeep identify "http://alice.blog.sohu.com/"
