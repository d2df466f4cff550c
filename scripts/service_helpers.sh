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
