#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as the root
# .clang-format says, with clang-format 14 (the version the tree is formatted
# with). Prints each change clang-format would make and fails when there is any.
#
#   tools/check_format.sh [repository-root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

clang_format=clang-format-14
if ! command -v "$clang_format" >/dev/null; then
  echo "tools/check_format.sh: $clang_format is missing (tools/deps.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.cc' '*.hpp' '*.h' '*.c')
if ((${#files[@]} == 0)); then
  echo "tools/check_format.sh: no tracked C or C++ file found" >&2
  exit 2
fi
if ! "$clang_format" --style=file --dry-run --Werror "${files[@]}"; then
  echo "tools/check_format.sh: not formatted; fix with: $clang_format -i FILE..." >&2
  exit 1
fi
