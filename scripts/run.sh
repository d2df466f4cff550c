#!/usr/bin/env bash
# Sets up everything and runs the service on local defaults: installs what is missing of
# what the run needs (install_deps.sh --run: the build's packages, RabbitMQ, FerretDB),
# builds the service without the tests (so the test packages are not needed), starts
# RabbitMQ and FerretDB on loopback (state under .run/), writes a dev .env when there is
# none, and runs tidewire in the foreground. Ctrl+C stops it all.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install_deps.sh --run
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build/release --target tidewire

if [ ! -f .env ]; then
  # A token of this checkout's own: a fixed one would open every local run to anybody
  # who read this script.
  new_token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  (umask 077 && cat > .env <<ENV
# Local development settings (the real environment wins over this file).
PORT=8080
CHECKPOINT_EVENTS_EXCHANGE=checkpoint-events
SSE_NOTIFICATIONS_QUEUE=tidewire-sse-notifications
ZEPHYX_RPC_URL=http://127.0.0.1:8899
MONGODB_DATABASE=sse_notifications
MONGODB_COLLECTION=os_events
# Random token for POST /broadcast, made for this checkout.
BROADCAST_TOKEN=$new_token
TIDEWIRE_LOG=info
ENV
  )
  echo "Wrote a development .env; its broadcast token (shown this once) is $new_token"
fi

state_dir=$root/.run/services
bash scripts/services.sh stop "$state_dir" || true
rm -rf "$state_dir"
trap 'bash scripts/services.sh stop "$state_dir"' EXIT
bash scripts/services.sh start "$state_dir"
set -a
# shellcheck disable=SC1091
. "$state_dir/services.env"
set +a
export CHECKPOINT_EVENTS_AMQP_URL=${CHECKPOINT_EVENTS_AMQP_URL:-$TIDEWIRE_TEST_AMQP_URL}
export MONGODB_URL=${MONGODB_URL:-$TIDEWIRE_TEST_MONGODB_URL}
# Metrics, readiness and the status page, on loopback (an .env or the environment may
# choose another address).
export TIDEWIRE_ADMIN_LISTEN=${TIDEWIRE_ADMIN_LISTEN:-$(sed -n 's/^TIDEWIRE_ADMIN_LISTEN=//p' .env | tail -n 1)}
if [ -z "$TIDEWIRE_ADMIN_LISTEN" ]; then
  # 9464 when it is free; otherwise any free port, which the service's log names.
  if (exec 3<>/dev/tcp/127.0.0.1/9464) 2>/dev/null; then
    TIDEWIRE_ADMIN_LISTEN=127.0.0.1:0
  else
    TIDEWIRE_ADMIN_LISTEN=127.0.0.1:9464
  fi
fi
port=$(sed -n 's/^PORT=//p' .env | tail -n 1)
cat <<EOF_HELP
Starting tidewire on port ${port:-8080}. Try:
  curl http://127.0.0.1:${port:-8080}/health
  curl -N http://127.0.0.1:${port:-8080}/events?catchup-period=5min
  curl -X POST http://127.0.0.1:${port:-8080}/broadcast -H 'Content-Type: application/json' \\
       -H "Authorization: Bearer \$(sed -n 's/^BROADCAST_TOKEN=//p' .env)" -d '{"message":"hello"}'
  bash scripts/publish_sample_event.sh      # sample checkpoint events through RabbitMQ
Status page, metrics and readiness: see the "Admin listener" line of the log below.
EOF_HELP
build/release/src/tidewire "$@"
