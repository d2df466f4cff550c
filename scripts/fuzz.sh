#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default
# 20): every tests/fuzz/*_fuzz.cpp, from its seed corpus in tests/fuzz/corpus when it has
# one. Fails when a target finds a crash, a hang (over 10 s for one input) or a leak, or
# was not built; the log of a failing target is printed.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-20}
build_dir=${TIDEWIRE_FUZZ_BUILD_DIR:-build/fuzz}
CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DTIDEWIRE_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build_dir" --target fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  mkdir -p "$work/$name"
  seeds=()
  if [ -d "$root/tests/fuzz/corpus/$name" ]; then seeds=("$root/tests/fuzz/corpus/$name"); fi
  if (cd "$work" && "$root/$build_dir/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=2097152 -print_final_stats=1 "$work/$name" "${seeds[@]}" \
        > "$work/$name.log" 2>&1); then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | awk '{print $2}') inputs, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$work/$name.log"
    failed=$((failed + 1))
  fi
done
echo "fuzzing done: $((passed + failed)) targets, $failed with findings"
[ "$failed" -eq 0 ]
