#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the style in .clang-format.
#   --check  change nothing; fail and name the files that differ
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z $clang_format ]]; then
  echo "format: clang-format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.hpp')
if [[ ${1:-} == --check ]]; then
  # One line for each file that differs: where the first difference is.
  if ! "$clang_format" --style=file --dry-run --Werror --ferror-limit=1 "${files[@]}"; then
    echo "format: the files above differ from .clang-format; bash scripts/format.sh formats them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files follow .clang-format"
else
  "$clang_format" --style=file -i "${files[@]}"
fi
