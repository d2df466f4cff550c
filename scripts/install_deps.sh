#!/usr/bin/env bash
# Installs what one of the project's commands needs, and nothing it does not, by profile:
#
#   install_deps.sh [--run | --fleet | --test | --bench] [--list]
#
#   --run    (the default) scripts/run.sh: the Debian packages the service's build needs
#            (compiler, CMake, Ninja, pkg-config, git, the libraries it links), RabbitMQ,
#            Python 3 with pymongo and pika (scripts/services.sh and
#            scripts/publish_sample_event.sh), curl, and FerretDB (built with Go)
#   --fleet  scripts/fleet.sh: all of --run, and nginx (the fleet's front)
#   --test   scripts/test.sh: all of --run, and the test packages (GoogleTest, clang 14 for
#            the fuzz targets, the Python test modules, amqp-tools, Chromium, Prometheus,
#            nginx, openssl, systemd, Node.js), the pinned checkers from PyPI
#            (tests/tools/requirements.txt, into .tools/venv) and the Node example's pinned
#            packages (examples/node/package-lock.json)
#   --bench  bench/run.sh: all of --test, and nginx's nchan module, perf and the zstd tool
#   --list   prints what the profile holds and what of it is missing; installs nothing
#
# Idempotent: packages already present, a FerretDB binary of the pinned version and tools
# already at their pinned versions are left alone.
set -euo pipefail

usage() { echo "usage: $0 [--run | --fleet | --test | --bench] [--list]" >&2; exit 2; }

profile=
list_only=false
for arg in "$@"; do
  case $arg in
    --run|--fleet|--test|--bench)
      [ -z "$profile" ] || [ "$profile" = "${arg#--}" ] || usage
      profile=${arg#--}
      ;;
    --list) list_only=true ;;
    *) usage ;;
  esac
done
profile=${profile:-run}

# What the build of the service links and runs (a build without the tests:
# -DBUILD_TESTING=OFF).
build_packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libmongoc-dev libbson-dev
  librabbitmq-dev
  libcurl4-openssl-dev libssl-dev
  libzstd-dev libicu-dev
  libspdlog-dev libfmt-dev libcli11-dev
  prometheus-cpp-dev
)
# The local run: its broker, the Go toolchain FerretDB is built with, the Python that
# scripts/services.sh (free ports, FerretDB's readiness through pymongo) and
# scripts/publish_sample_event.sh (pika) use, and curl for the commands the run suggests.
run_packages=(
  rabbitmq-server golang-go
  python3 python3-pymongo python3-pika curl
)
# The tests: GoogleTest, clang for the fuzz targets, the Python checks and their
# independent clients.
test_packages=(
  libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev
  python3-websocket python3-pytest python3-venv python3-yaml amqp-tools
  chromium prometheus nginx openssl systemd
  nodejs npm
)
# The benchmarks: nchan to compare with, perf and the zstd tool.
bench_packages=(libnginx-mod-nchan linux-perf zstd)

packages=("${build_packages[@]}" "${run_packages[@]}")
case $profile in
  fleet) packages+=(nginx) ;;
  test) packages+=("${test_packages[@]}") ;;
  bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
esac
# The checkers from PyPI and the Node example's packages are the tests' only.
with_test_tools=false
[ "$profile" = run ] || [ "$profile" = fleet ] || with_test_tools=true

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# A Go toolchain (to build FerretDB) or a Node.js with npm already on the PATH is good
# enough: Debian's package is installed only when there is none.
drop_missing() {
  local filtered=() p
  for p in "${missing[@]+"${missing[@]}"}"; do [[ " $* " == *" $p "* ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
}
if command -v go >/dev/null 2>&1; then drop_missing golang-go; fi
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then drop_missing nodejs npm; fi

# FerretDB v1.24.2, in Go's bin folder, shared by all checkouts (where scripts/services.sh
# looks for it).
ferretdb_version=v1.24.2
ferretdb_bin="${FERRETDB_BIN:-$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin/ferretdb}"
ferretdb_present() { "$ferretdb_bin" --version 2>/dev/null | grep -qx "version: $ferretdb_version"; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.tools/venv"
requirements="$root/tests/tools/requirements.txt"
checkers_present() { cmp -s "$requirements" "$venv/installed-requirements.txt" 2>/dev/null; }
example="$root/examples/node"
example_packages_present() {
  cmp -s "$example/package-lock.json" "$example/node_modules/.installed-lock.json" 2>/dev/null
}

if $list_only; then
  state() { if "$@"; then echo "present"; else echo "missing"; fi; }
  echo "Profile --$profile, Debian packages:"
  for p in "${packages[@]}"; do
    if [[ " ${missing[*]+"${missing[*]}"} " == *" $p "* ]]; then
      echo "  $p missing"
    elif installed "$p"; then
      echo "  $p installed"
    elif [ "$p" = golang-go ]; then
      echo "  $p not needed (go on the PATH)"
    else
      echo "  $p not needed (node and npm on the PATH)"
    fi
  done
  echo "FerretDB $ferretdb_version at $ferretdb_bin: $(state ferretdb_present)"
  if $with_test_tools; then
    echo "PyPI checkers of tests/tools/requirements.txt in .tools/venv: $(state checkers_present)"
    echo "Node example's packages of examples/node/package-lock.json: $(state example_packages_present)"
  fi
  exit 0
fi

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The Debian package starts a system-wide broker; the project runs its own nodes.
  if [[ " ${missing[*]} " == *" rabbitmq-server "* ]]; then
    "${sudo_cmd[@]}" systemctl stop rabbitmq-server >/dev/null 2>&1 || true
    "${sudo_cmd[@]}" service rabbitmq-server stop >/dev/null 2>&1 || true
  fi
  # Likewise nginx and Prometheus: the tests and the benchmark start their own nginx with
  # their own configuration, and only Prometheus's promtool is used.
  for service in nginx prometheus; do
    if [[ " ${missing[*]} " == *" $service "* ]]; then
      "${sudo_cmd[@]}" systemctl stop "$service" >/dev/null 2>&1 || true
      "${sudo_cmd[@]}" service "$service" stop >/dev/null 2>&1 || true
    fi
  done
fi

# FerretDB from the Go module proxy. A plain `go install` of this release builds a binary
# that panics at start (its version file is generated by the project's own release tooling
# and is not part of the module), so the module is built from a copy of its source with
# that one file written in. (Go's bin folder is asked again: Go may have come just now.)
ferretdb_bin="${FERRETDB_BIN:-$(go env GOPATH)/bin/ferretdb}"
if ! ferretdb_present; then
  echo "Building FerretDB $ferretdb_version"
  module_dir=$(go mod download -json "github.com/FerretDB/FerretDB@$ferretdb_version" \
    | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
  [ -n "$module_dir" ] || { echo "go mod download gave no module folder" >&2; exit 1; }
  build_dir=$(mktemp -d)
  trap 'rm -rf "$build_dir"' EXIT
  cp -r "$module_dir/." "$build_dir/"
  chmod -R u+w "$build_dir"
  echo "$ferretdb_version" > "$build_dir/build/version/version.txt"
  mkdir -p "$(dirname "$ferretdb_bin")"
  (cd "$build_dir" && go build -trimpath -o "$ferretdb_bin" ./cmd/ferretdb)
fi

if $with_test_tools; then
  # The checkers from PyPI, at their pinned versions, in a virtual environment of the
  # checkout's own (Debian's Python, so that a fresh machine needs nothing else).
  if ! checkers_present; then
    echo "Installing the pinned checkers from PyPI into .tools/venv"
    /usr/bin/python3 -m venv "$venv"
    "$venv/bin/pip" install --quiet --disable-pip-version-check -r "$requirements"
    cp "$requirements" "$venv/installed-requirements.txt"
  fi

  # The Node example's packages, exactly as its lock file names them.
  if ! example_packages_present; then
    echo "Installing the Node example's packages"
    (cd "$example" && npm ci --no-audit --no-fund --silent)
    cp "$example/package-lock.json" "$example/node_modules/.installed-lock.json"
  fi
fi
echo "Dependencies for --$profile ready."
