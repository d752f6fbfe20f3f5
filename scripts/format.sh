#!/bin/sh
# format.sh: lays out every C++ file of src/, tests/ and bench/ by the
# .clang-format at the top of the tree. Needs clang-format 14: other versions
# lay some lines out differently. The generated unicode_case_table.inc is
# left as its generator writes it.
set -eu
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "format.sh: clang-format 14 not found (Debian package clang-format-14)" >&2
  exit 1
fi
version=$("$format" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "format.sh: $format is version ${version:-unknown}, 14 is needed" >&2
  exit 1
fi
git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp' |
  xargs -0 -n 50 -P 4 "$format" -i --style=file
