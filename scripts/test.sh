#!/usr/bin/env bash
# Sets up everything and runs all tests: installs what is missing (install_deps.sh --test:
# all the run needs, and the test packages and tools), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the fuzz targets for a bounded time, then the whole
# CTest suite (the tests that need FerretDB or RabbitMQ start them on free loopback ports
# and stop them).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install_deps.sh --test
build_dir=${TIDEWIRE_TEST_BUILD_DIR:-build/sanitize}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize
cmake --build "$build_dir"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Bad input never crashes or hangs: every fuzz target runs for a bounded time.
bash scripts/fuzz.sh "${TIDEWIRE_FUZZ_SECONDS:-20}"

(cd "$build_dir" && ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@")
