#!/usr/bin/env bash
# Sets up everything and runs the benchmark suite: installs what is missing (with nginx and
# its nchan module), builds the service and the load client with optimisation, and runs
# bench/run.py, which prints the table. Arguments go to bench/run.py (for example
# `--only fanout --repeat 1`); `bash bench/run.sh resume ...` runs bench/resume.py instead
# (resume by event id: on against off, and a resume storm beside nchan).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install_deps.sh --bench
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release --target tidewire tidewire_load_client
if [ "${1:-}" = resume ]; then
  shift
  exec /usr/bin/python3 bench/resume.py "$@"
fi
exec /usr/bin/python3 bench/run.py "$@"
