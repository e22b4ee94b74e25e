#!/usr/bin/env bash
# Builds the libFuzzer targets (a clang build of the core with the fuzzer's
# coverage, AddressSanitizer and UndefinedBehaviorSanitizer, in build-fuzz/)
# and runs them.
#   scripts/fuzz.sh NAME [SECONDS]   fuzz one target (default 60 s); new inputs
#                                    go to build-fuzz/corpus/NAME, a crash to
#                                    build-fuzz/crash-NAME-*
#   scripts/fuzz.sh --all [SECONDS]  every target over its seeds, then for
#                                    SECONDS (default 8) each: the test command
# NAME is one of local_naming, link_rewriter, recognition, page_text,
# list_pages. A crash found is a fault: fix it and add its input to
# tests/fuzz/corpus/NAME/ as a seed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

targets=(local_naming link_rewriter recognition page_text list_pages)
all=0
if [ "${1:-}" = "--all" ]; then
  all=1
  seconds=${2:-8}
  selected=("${targets[@]}")
elif [ -n "${1:-}" ] && [ -d "tests/fuzz/corpus/$1" ]; then
  seconds=${2:-60}
  selected=("$1")
else
  echo "usage: scripts/fuzz.sh NAME [SECONDS] | --all [SECONDS]; NAME: ${targets[*]}" >&2
  exit 2
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DQK_WERROR=ON \
  -DQK_FUZZ=ON -DQK_TESTS=OFF -DQK_GUI=OFF -DQK_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${selected[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan_suppressions.txt:print_suppressions=0
for name in "${selected[@]}"; do
  binary=build-fuzz/tests/fuzz/fuzz_$name
  seeds=tests/fuzz/corpus/$name
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $name: seeds, then ${seconds}s of fuzzing" >&2
  # Every seed once: the faults found before stay fixed.
  "$binary" -runs=0 "$seeds"
  # New inputs go to the work corpus, never into the checked-in seeds.
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="build-fuzz/crash-$name-" -print_final_stats=$((1 - all)) "$work" "$seeds"
done
