# Shell helpers of the scripts that start and stop the local services (services.sh,
# rabbitmq_cluster.sh): sourced, never run. `start_timeout_s` is the caller's.

# A TCP port free on loopback now.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Runs "$@" until it succeeds or the start time-out passes.
wait_until() {
  local what=$1; shift
  local deadline=$((SECONDS + start_timeout_s))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "$what did not answer within ${start_timeout_s}s" >&2
      return 1
    fi
    sleep 0.2
  done
}

# Signals a process group we started (SIGTERM, or the signal named second) and waits (up
# to 10 s, then SIGKILL) until its leader is gone.
end_group() {
  local leader=$1 signal=${2:-TERM}
  kill "-$signal" -- "-$leader" 2>/dev/null || return 0
  local deadline=$((SECONDS + 10))
  while kill -0 "$leader" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      kill -KILL -- "-$leader" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
}

amqp_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Writes the configuration files of the RabbitMQ node in folder $1 (its amqp_port in it):
# no plugins, and a listener on loopback only, where the guest user may log in by default.
write_rabbitmq_node_config() {
  local dir=$1
  echo "[]." > "$dir/enabled_plugins"
  printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users.guest = true\n' \
    "$(cat "$dir/amqp_port")" > "$dir/rabbitmq.conf"
}

# The settings of the RabbitMQ node whose files are in folder $1 (node_name, amqp_port and
# dist_port in it): its name, its AMQP listener and its distribution on loopback, ports and
# folders. A node that dies leaves its crash dump with its state, not in the caller's
# directory. Epmd and the cookie are the caller's.
rabbitmq_node_env() {
  local dir=$1
  export RABBITMQ_NODENAME=$(cat "$dir/node_name")
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT=$(cat "$dir/amqp_port")
  export RABBITMQ_DIST_PORT=$(cat "$dir/dist_port")
  export RABBITMQ_MNESIA_BASE=$dir/mnesia
  export RABBITMQ_LOG_BASE=$dir/log
  export RABBITMQ_CONFIG_FILE=$dir/rabbitmq
  export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
  export RABBITMQ_PID_FILE=$dir/rabbitmq.pid
  export ERL_CRASH_DUMP=$dir/log/erl_crash.dump
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}
