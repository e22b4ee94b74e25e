#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# the normal build, the core under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the engine and the run controller under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQK_SANITIZE=address,undefined -DQK_GUI=OFF -DQK_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQK_SANITIZE=thread -DQK_GUI=OFF -DQK_BENCH=OFF
if compgen -G "tests/engine/*.cpp" >/dev/null; then
  cmake --build build-tsan -j "$jobs" --target test_engine test_run
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L 'engine|run' --timeout 600
fi
echo "all tests passed"
