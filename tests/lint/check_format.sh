#!/usr/bin/env bash
# Checks that the C++ sources of native/ and tools/ are laid out as .clang-format says.
#   check_format.sh                 every source file of native/ and tools/
#   check_format.sh --changed REV   only those changed since REV (committed or not)
#   check_format.sh --fix [...]     rewrites the files instead of checking them
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

fix=0
base=
while [ $# -gt 0 ]; do
  case $1 in
    --fix) fix=1 ;;
    --changed) base=$2; shift ;;
    *) echo "usage: check_format.sh [--fix] [--changed REV]" >&2; exit 2 ;;
  esac
  shift
done

if [ -n "$base" ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- native tools |
                       grep -E '\.(h|cpp)$' || true)
else
  mapfile -t files < <(find native tools -name '*.h' -o -name '*.cpp' | sort)
fi
[ ${#files[@]} -eq 0 ] && { echo "check_format: no files to check"; exit 0; }

if [ $fix -eq 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if clang-format --dry-run -Werror "${files[@]}"; then
  echo "check_format: ${#files[@]} files follow .clang-format"
else
  echo "check_format: reformat with tests/lint/check_format.sh --fix" >&2
  exit 1
fi
