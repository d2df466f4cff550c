#!/usr/bin/env bash
# A RabbitMQ cluster of several nodes on this machine, on loopback only, for the fault
# runs: each node with its own name, AMQP and distribution ports and folders, all of them
# sharing an Erlang cookie and an epmd port of their own (nothing is shared with a system
# broker, with scripts/services.sh or with another copy of this script).
#
#   rabbitmq_cluster.sh start STATE_DIR [COUNT]   COUNT nodes (3 when not given) joined
#                                                 into one cluster; run again, it starts
#                                                 only the nodes that are not running
#   rabbitmq_cluster.sh stop STATE_DIR [N...]     stops every node (and epmd), or node N
#                                                 only; data is kept, `start` brings it back
#   rabbitmq_cluster.sh kill STATE_DIR N          kills node N's VM at once (SIGKILL), as a
#                                                 lost machine; data is kept
#   rabbitmq_cluster.sh ctl STATE_DIR N TOOL ARGS...
#                                                 runs a CLI tool (rabbitmqctl,
#                                                 rabbitmq-streams, rabbitmq-queues,
#                                                 rabbitmq-diagnostics) against node N
#
# `start` waits until every node answers and is a running member of the cluster, then
# writes STATE_DIR/cluster.env (RABBITMQ_NODE_<n>_NAME, RABBITMQ_NODE_<n>_AMQP_PORT) and
# prints it. Nodes are numbered from 1; node 1 is the one the others join. `stop` ends only
# the processes that `start` began with the same STATE_DIR.
set -euo pipefail

usage() {
  echo "usage: $0 start STATE_DIR [COUNT] | stop STATE_DIR [N...] | kill STATE_DIR N |" \
       "ctl STATE_DIR N TOOL ARGS..." >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
state_dir=$2
shift 2

rabbitmq_bin=/usr/lib/rabbitmq/bin
start_timeout_s=${TIDEWIRE_SERVICE_START_TIMEOUT:-120}
# shellcheck source=scripts/service_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/service_helpers.sh"

node_count() { cat "$state_dir/count"; }
node_dir() { echo "$state_dir/node-$1"; }
node_name() { cat "$(node_dir "$1")/node_name"; }

# The settings every node and every CLI call of this cluster shares: the cookie (through
# HOME) and epmd, bound to loopback.
cluster_env() {
  export HOME=$state_dir/home
  export ERL_EPMD_PORT=$(cat "$state_dir/epmd_port")
  export ERL_EPMD_ADDRESS=127.0.0.1
}

node_env() {
  local dir; dir=$(node_dir "$1")
  cluster_env
  rabbitmq_node_env "$dir"
}

ctl() {
  local n=$1; shift
  (cluster_env; "$rabbitmq_bin/rabbitmqctl" -n "$(node_name "$n")" -q "$@")
}

running() {
  local pid_file; pid_file=$(node_dir "$1")/server.pid
  [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null
}

# The folders, ports and names of a new cluster; a cluster made before keeps its own.
prepare() {
  local count=$1
  if [ -f "$state_dir/count" ]; then
    [ "$(node_count)" = "$count" ] || { echo "$state_dir holds a cluster of $(node_count) nodes" >&2; return 1; }
    return 0
  fi
  mkdir -p "$state_dir/home"
  free_port > "$state_dir/epmd_port"
  # One cookie for the nodes and the CLI, readable by this user only (Erlang insists).
  od -An -tx1 -N20 /dev/urandom | tr -d ' \n' > "$state_dir/home/.erlang.cookie"
  chmod 400 "$state_dir/home/.erlang.cookie"
  local n dir
  for n in $(seq "$count"); do
    dir=$(node_dir "$n")
    mkdir -p "$dir/mnesia" "$dir/log"
    free_port > "$dir/amqp_port"
    free_port > "$dir/dist_port"
    echo "tidewire-c$(cat "$state_dir/epmd_port")-$n@localhost" > "$dir/node_name"
    write_rabbitmq_node_config "$dir"
  done
  echo "$count" > "$state_dir/count"
}

launch_node() {
  local n=$1 dir; dir=$(node_dir "$1")
  (
    node_env "$n"
    setsid "$rabbitmq_bin/rabbitmq-server" >> "$dir/log/console.log" 2>&1 &
    echo $! > "$dir/server.pid"
  )
}

await_node() {
  local n=$1 dir; dir=$(node_dir "$1")
  (
    node_env "$n"
    wait_until "RabbitMQ node $n" "$rabbitmq_bin/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q await_startup --timeout 5
    wait_until "RabbitMQ node $n's AMQP port" amqp_port_open "$RABBITMQ_NODE_PORT"
  ) || { tail -n 20 "$dir/log/console.log" >&2; return 1; }
}

# Whether node N counts every node of the cluster among its running members.
all_running_on() {
  local status; status=$(ctl "$1" cluster_status --formatter json) || return 1
  /usr/bin/python3 - "$status" "$state_dir" <<'PY'
import json, pathlib, sys
status, state = json.loads(sys.argv[1]), pathlib.Path(sys.argv[2])
names = {(state / f"node-{n}/node_name").read_text().strip() for n in range(1, int((state / "count").read_text()) + 1)}
sys.exit(0 if names <= set(status.get("running_nodes", [])) else 1)
PY
}

member_of_node_1() {
  local status; status=$(ctl 1 cluster_status --formatter json) || return 1
  /usr/bin/python3 -c 'import json, sys; sys.exit(0 if sys.argv[2] in json.loads(sys.argv[1]).get("disk_nodes", []) else 1)' \
    "$status" "$(node_name "$1")"
}

# Stops the nodes this call started, after a start that failed.
undo_start() {
  local n
  for n in "$@"; do stop_node "$n"; done
  return 1
}

# Each step checked by hand: `set -e` does not hold in a function called from `||`.
start_cluster() {
  local count=${1:-3}
  prepare "$count" || return 1
  local n started=()
  # Together: nodes of a cluster stopped as a whole wait at start for the others.
  for n in $(seq "$count"); do
    running "$n" || { launch_node "$n" || return 1; started+=("$n"); }
  done
  for n in "${started[@]+"${started[@]}"}"; do
    await_node "$n" || { undo_start "${started[@]}"; return 1; }
  done
  for n in $(seq 2 "$count"); do
    member_of_node_1 "$n" && continue
    { ctl "$n" stop_app && ctl "$n" join_cluster "$(node_name 1)" && ctl "$n" start_app && await_node "$n"; } ||
      { echo "node $n could not join node 1" >&2; undo_start "${started[@]}"; return 1; }
  done
  wait_until "the cluster's members" all_running_on 1 || { undo_start "${started[@]}"; return 1; }
  : > "$state_dir/cluster.env"
  for n in $(seq "$count"); do
    printf 'RABBITMQ_NODE_%s_NAME=%s\nRABBITMQ_NODE_%s_AMQP_PORT=%s\n' \
      "$n" "$(node_name "$n")" "$n" "$(cat "$(node_dir "$n")/amqp_port")" >> "$state_dir/cluster.env"
  done
  cat "$state_dir/cluster.env"
}

stop_node() {
  local n=$1 dir; dir=$(node_dir "$1")
  [ -f "$dir/server.pid" ] || return 0
  (
    node_env "$n"
    "$rabbitmq_bin/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q stop >/dev/null 2>&1 || true
    # Whatever is left of the process group we started (the Erlang VM and its helpers).
    end_group "$(cat "$dir/server.pid")"
  )
  rm -f "$dir/server.pid"
}

kill_node() {
  local dir; dir=$(node_dir "$1")
  [ -f "$dir/server.pid" ] || return 0
  end_group "$(cat "$dir/server.pid")" KILL
  rm -f "$dir/server.pid"
}

case $command in
  start)
    [ $# -le 1 ] || usage
    case ${1:-3} in ''|*[!0-9]*|0) usage ;; esac
    mkdir -p "$state_dir"
    state_dir=$(cd "$state_dir" && pwd)
    start_cluster "${1:-3}" || exit 1
    ;;
  stop)
    [ -f "$state_dir/count" ] || exit 0
    state_dir=$(cd "$state_dir" && pwd)
    if [ $# -gt 0 ]; then
      for n in "$@"; do stop_node "$n"; done
    else
      for n in $(seq "$(node_count)"); do stop_node "$n"; done
      (cluster_env; epmd -port "$ERL_EPMD_PORT" -kill >/dev/null 2>&1 || true)
    fi
    ;;
  kill)
    [ $# -eq 1 ] && [ -f "$state_dir/count" ] || usage
    state_dir=$(cd "$state_dir" && pwd)
    kill_node "$1"
    ;;
  ctl)
    [ $# -ge 2 ] && [ -f "$state_dir/count" ] || usage
    state_dir=$(cd "$state_dir" && pwd)
    n=$1 tool=$2
    shift 2
    case $tool in
      rabbitmqctl|rabbitmq-streams|rabbitmq-queues|rabbitmq-diagnostics) ;;
      *) usage ;;
    esac
    (cluster_env; exec "$rabbitmq_bin/$tool" -n "$(node_name "$n")" "$@")
    ;;
  *) usage ;;
esac
