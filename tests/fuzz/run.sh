#!/usr/bin/env bash
# Builds the report-descriptor fuzzer with clang (libFuzzer, ASan, UBSan) and
# runs it for a bounded time from the seed corpus of the tests' descriptors.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
seconds=${2:-60}

clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I "$root/src" -o "$out/hidparse_fuzz" "$here/hidparse_fuzz.cpp" "$root/src/os/linux/hidparse.cpp"

rm -rf "$out/seeds" "$out/corpus"
mkdir -p "$out/corpus"
python3 "$here/seeds.py" "$out/seeds"
# New inputs go to corpus/, the seeds stay as they are; a crash is left as
# crash-* in BUILD_DIR and replays with: BUILD_DIR/hidparse_fuzz BUILD_DIR/crash-*
cd "$out"
if ./hidparse_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
    -seed=1 -print_final_stats=1 corpus seeds >fuzz.log 2>&1; then
  grep -E "^Done|^stat::(number_of_executed_units|new_units_added|peak_rss_mb)" fuzz.log
else
  tail -n 80 fuzz.log
  echo "fuzz: failed, log in $out/fuzz.log" >&2
  exit 1
fi
