#!/usr/bin/env bash
# Checks that the C++ lines changed since a base commit follow .clang-format;
# prints the changes clang-format would make and fails when there are any.
#
# The base is $QK_FORMAT_BASE when set, else where the branch left main
# (origin/main or main), else HEAD: then only uncommitted changes are checked.
# Lines nobody touched are left as they are, so older code is not churned.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "check-format: not a git checkout, nothing to compare with" >&2
  exit 0
fi

base=${QK_FORMAT_BASE:-}
if [ -z "$base" ]; then
  for candidate in origin/main main; do
    if git rev-parse --verify -q "$candidate^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$candidate")
      break
    fi
  done
fi
base=${base:-HEAD}

changes=$(git diff -U0 --no-color --diff-filter=d "$base" -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h' | clang-format-diff -p1)
if [ -n "$changes" ]; then
  echo "$changes"
  echo "check-format: the changed lines above do not follow .clang-format" >&2
  exit 1
fi
