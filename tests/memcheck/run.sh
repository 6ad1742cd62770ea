#!/usr/bin/env bash
# Runs the memcheck scenario under valgrind and fails on any invalid access,
# and on any definitely lost block or uninitialised value that the module
# allocated or used.
#
#   tests/memcheck/run.sh SITE_DIR BUILD_DIR [FRAMES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
site=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
frames=${3:-3000}
# A home and runtime folder of its own: nothing of this machine is touched.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Python's own allocator hides blocks from valgrind; plain malloc shows them.
HOME="$scratch" XDG_RUNTIME_DIR="$scratch" PYTHONMALLOC=malloc PYTHONPATH="$site" umockdev-wrapper valgrind -q --tool=memcheck \
  --leak-check=full --show-leak-kinds=definite --num-callers=40 \
  --xml=yes --xml-file="$out/memcheck.xml" \
  /usr/bin/python3 "$here/scenario.py" "$frames"
python3 "$here/judge.py" "$out/memcheck.xml"
