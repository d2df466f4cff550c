#!/usr/bin/env bash
# Starts and stops the real services the tests and the local run use, on loopback only:
# a RabbitMQ node and a FerretDB server (SQLite backend), each on free ports, with all
# state in one folder so that several copies can run side by side.
#
#   services.sh start STATE_DIR [rabbitmq] [ferretdb]   (both when none is named)
#   services.sh stop STATE_DIR [rabbitmq] [ferretdb]
#
# `start` waits until each service answers, then writes STATE_DIR/services.env with
# TIDEWIRE_TEST_AMQP_URL and TIDEWIRE_TEST_MONGODB_URL. Starting a service again in the
# same STATE_DIR after a stop reuses its ports and its data (a restart). `stop` ends only
# the processes that `start` began with the same STATE_DIR.
set -euo pipefail

usage() { echo "usage: $0 start STATE_DIR [rabbitmq] [ferretdb] | stop STATE_DIR" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
state_dir=$2
shift 2

rabbitmq_bin=/usr/lib/rabbitmq/bin
ferretdb_bin="${FERRETDB_BIN:-$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin/ferretdb}"
start_timeout_s=${TIDEWIRE_SERVICE_START_TIMEOUT:-90}
# shellcheck source=scripts/service_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/service_helpers.sh"

rabbitmq_env() {
  # Our own epmd port (bound to loopback), node name, cookie (through HOME) and folders:
  # nothing is shared with a system broker or with another copy of this script.
  local dir=$state_dir/rabbitmq
  export HOME=$dir/home
  export ERL_EPMD_PORT=$(cat "$dir/epmd_port")
  export ERL_EPMD_ADDRESS=127.0.0.1
  rabbitmq_node_env "$dir"
}

start_rabbitmq() {
  local dir=$state_dir/rabbitmq
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  if [ ! -f "$dir/amqp_port" ]; then
    free_port > "$dir/amqp_port"
    free_port > "$dir/dist_port"
    free_port > "$dir/epmd_port"
  fi
  echo "tidewire-$(cat "$dir/amqp_port")@localhost" > "$dir/node_name"
  write_rabbitmq_node_config "$dir"
  (
    rabbitmq_env
    setsid "$rabbitmq_bin/rabbitmq-server" > "$dir/log/console.log" 2>&1 &
    echo $! > "$dir/server.pid"
    wait_until "RabbitMQ" "$rabbitmq_bin/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q \
      await_startup --timeout 5
    wait_until "RabbitMQ's AMQP port" amqp_port_open "$RABBITMQ_NODE_PORT"
  ) || { tail -n 20 "$dir/log/console.log" >&2; return 1; }
  echo "TIDEWIRE_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$(cat "$dir/amqp_port")/%2f" \
    > "$dir/url"
}

stop_rabbitmq() {
  local dir=$state_dir/rabbitmq
  [ -f "$dir/server.pid" ] || return 0
  (
    rabbitmq_env
    "$rabbitmq_bin/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q stop >/dev/null 2>&1 || true
    # Whatever is left of the process group we started (the Erlang VM and its helpers).
    end_group "$(cat "$dir/server.pid")"
    epmd -port "$ERL_EPMD_PORT" -kill >/dev/null 2>&1 || true
  )
  rm -f "$dir/server.pid"
}

ferretdb_answers() {
  /usr/bin/python3 - "$1" <<'PY'
import sys, pymongo
client = pymongo.MongoClient(f"mongodb://127.0.0.1:{sys.argv[1]}/", serverSelectionTimeoutMS=1000)
client.admin.command("ping")
PY
}

start_ferretdb() {
  local dir=$state_dir/ferretdb
  mkdir -p "$dir/data"
  [ -x "$ferretdb_bin" ] || { echo "FerretDB is not installed at $ferretdb_bin (run scripts/install_deps.sh)" >&2; return 1; }
  [ -f "$dir/port" ] || free_port > "$dir/port"
  local port; port=$(cat "$dir/port")
  setsid "$ferretdb_bin" --handler=sqlite --sqlite-url="file:$dir/data/" \
    --listen-addr="127.0.0.1:$port" --state-dir="$dir" --debug-addr=- \
    --telemetry=disable --log-level=warn > "$dir/ferretdb.log" 2>&1 &
  echo $! > "$dir/server.pid"
  wait_until "FerretDB" ferretdb_answers "$port" || { tail -n 20 "$dir/ferretdb.log" >&2; return 1; }
  echo "TIDEWIRE_TEST_MONGODB_URL=mongodb://127.0.0.1:$port/" > "$dir/url"
}

stop_ferretdb() {
  local dir=$state_dir/ferretdb
  [ -f "$dir/server.pid" ] || return 0
  end_group "$(cat "$dir/server.pid")"
  rm -f "$dir/server.pid"
}

case $command in
  start)
    services=("$@")
    [ ${#services[@]} -gt 0 ] || services=(rabbitmq ferretdb)
    mkdir -p "$state_dir"
    state_dir=$(cd "$state_dir" && pwd)
    for s in "${services[@]}"; do
      case $s in
        rabbitmq) start_rabbitmq || { stop_rabbitmq; exit 1; } ;;
        ferretdb) start_ferretdb || { stop_ferretdb; stop_rabbitmq; exit 1; } ;;
        *) usage ;;
      esac
    done
    cat "$state_dir"/*/url > "$state_dir/services.env" 2>/dev/null || true
    cat "$state_dir/services.env"
    ;;
  stop)
    [ -d "$state_dir" ] || exit 0
    state_dir=$(cd "$state_dir" && pwd)
    services=("$@")
    [ ${#services[@]} -gt 0 ] || services=(ferretdb rabbitmq)
    for s in "${services[@]}"; do
      case $s in
        rabbitmq) stop_rabbitmq ;;
        ferretdb) stop_ferretdb ;;
        *) usage ;;
      esac
    done
    ;;
  *) usage ;;
esac
