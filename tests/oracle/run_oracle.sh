#!/usr/bin/env bash
# Checks our HID report-descriptor parser against Wine's on a generated corpus.
#
#   tests/oracle/run_oracle.sh BUILD_DIR [SEED]
#
# Needs python3, g++, x86_64-w64-mingw32-g++ and wine64. Builds both record
# printers under BUILD_DIR/oracle, runs them on the same corpus and exits 1
# with a diff when they disagree.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SEED]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$1/oracle"
out=$(cd "$1/oracle" && pwd)
seed=${2:-20240611}

find_tool() {
  for candidate in "$@"; do
    if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    if command -v "$candidate" >/dev/null 2>&1; then command -v "$candidate"; return 0; fi
  done
  return 1
}
wine=$(find_tool /usr/lib/wine/wine64 wine64 wine) || { echo "oracle: wine64 not found" >&2; exit 2; }
wineserver=$(find_tool /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver wineserver) || wineserver=""
mingw=$(find_tool x86_64-w64-mingw32-g++) || { echo "oracle: x86_64-w64-mingw32-g++ not found" >&2; exit 2; }
cxx=${CXX:-g++}

echo "== oracle: building"
"$mingw" -std=c++17 -O2 -static -I "$root/src" -o "$out/oracle_wine.exe" \
  "$here/oracle_wine.cpp" -lhid
# Sanitized, so the corpus also checks our parser for memory faults.
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -fsanitize=address,undefined -fno-sanitize-recover=all \
  -I "$root/src" -o "$out/oracle_native" "$here/oracle_native.cpp" \
  "$root/src/os/linux/hidparse.cpp"

python3 "$here/gen_corpus.py" --seed "$seed" "$out/corpus.txt"

export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== oracle: creating the Wine prefix"
  timeout 300 "$wine" wineboot -i >/dev/null 2>&1 || true
fi

echo "== oracle: running"
timeout 300 "$wine" "$out/oracle_wine.exe" "$out/corpus.txt" >"$out/wine.txt" 2>"$out/wine.err" || {
  echo "oracle: the Wine side failed:" >&2
  cat "$out/wine.err" >&2
  exit 2
}
if [ -n "$wineserver" ]; then timeout 60 "$wineserver" -w || true; fi
"$out/oracle_native" "$out/corpus.txt" >"$out/ours.txt"

if python3 "$here/compare.py" "$out/corpus.txt" "$out/wine.txt" "$out/ours.txt" >"$out/diff.txt"; then
  tail -n 1 "$out/diff.txt"
  exit 0
fi
head -n 200 "$out/diff.txt"
echo "..."
tail -n 1 "$out/diff.txt"
echo "oracle: full diff in $out/diff.txt" >&2
exit 1
