#!/usr/bin/env bash
# Installs what is missing, then builds and tests everything with warnings as
# errors:
#   - the format of the lines changed since main (scripts/check-format.sh);
#   - the normal build: core, window, benchmarks (built, not run) and tests;
#   - the programs without tests and window, with and without the benchmarks,
#     so that those options stay sound;
#   - the core and its tests under AddressSanitizer, leaks included, and
#     UndefinedBehaviorSanitizer;
#   - every test program, and the quillkeep binary the command-line tests
#     run, under ThreadSanitizer;
#   - the libFuzzer targets (a clang build, scripts/fuzz.sh): each over its
#     seeds, then 8 seconds of fuzzing each.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

jobs=$(nproc)

bash scripts/check-format.sh

cmake -S . -B build -G Ninja -DQK_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-minimal -G Ninja -DQK_WERROR=ON -DQK_TESTS=OFF -DQK_GUI=OFF -DQK_BENCH=ON
cmake --build build-minimal -j "$jobs"
cmake -S . -B build-minimal -DQK_BENCH=OFF
cmake --build build-minimal -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQK_WERROR=ON \
  -DQK_SANITIZE=address,undefined -DQK_GUI=OFF -DQK_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$root/tests/lsan_suppressions.txt:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQK_WERROR=ON \
  -DQK_SANITIZE=thread -DQK_GUI=OFF -DQK_BENCH=OFF
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
bash scripts/fuzz.sh --all 8
echo "all tests passed"
