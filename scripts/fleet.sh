#!/usr/bin/env bash
# Starts a local fleet: three instances of the service reading one event stream
# (TIDEWIRE_EVENT_STREAM), with one collection, behind the deployment kit's nginx site
# (plain HTTP on 127.0.0.1:8080, `least_conn` over the three: any instance serves any
# stream). Installs what is missing (install_deps.sh --fleet: what the run needs, and
# nginx), builds the service, starts RabbitMQ and FerretDB on loopback (state under
# .run/fleet/). Ctrl+C stops it all.
#   fleet.sh [--check]   (--check: starts the fleet, broadcasts through nginx, checks that a
#                         client of each instance got it, and stops)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
check=false
[ "${1:-}" = --check ] && check=true

bash scripts/install_deps.sh --fleet
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF > /dev/null
cmake --build build/release --target tidewire

state=$root/.run/fleet
bash scripts/services.sh stop "$state/services" > /dev/null 2>&1 || true
rm -rf "$state"
mkdir -p "$state"
pids=()
stop_all() {
  for pid in "${pids[@]+"${pids[@]}"}"; do kill -INT "$pid" 2> /dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2> /dev/null || true; done
  bash scripts/services.sh stop "$state/services" > /dev/null 2>&1 || true
}
trap stop_all EXIT
bash scripts/services.sh start "$state/services"
set -a
# shellcheck disable=SC1091
. "$state/services/services.env"
set +a

token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
ports=()
for n in 1 2 3; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  ports+=("$port")
  PORT=$port CHECKPOINT_EVENTS_AMQP_URL=$TIDEWIRE_TEST_AMQP_URL MONGODB_URL=$TIDEWIRE_TEST_MONGODB_URL \
    CHECKPOINT_EVENTS_EXCHANGE=checkpoint-events SSE_NOTIFICATIONS_QUEUE=unused ZEPHYX_RPC_URL=http://127.0.0.1:8899 \
    MONGODB_DATABASE=sse_notifications MONGODB_COLLECTION=os_events TIDEWIRE_EVENT_STREAM=tidewire-fleet \
    BROADCAST_TOKEN=$token TIDEWIRE_LOG=info NO_COLOR=1 \
    build/release/src/tidewire > "$state/instance-$n.log" 2>&1 &
  pids+=("$!")
done

# The kit's site, on plain HTTP and over the three instances.
mkdir -p "$state/nginx"/{body,proxy,fastcgi,uwsgi,scgi}
python3 - "$state/nginx" "${ports[@]}" <<'PY'
import pathlib, re, sys
work, ports = pathlib.Path(sys.argv[1]), sys.argv[2:]
site = (pathlib.Path("deploy/nginx/tidewire.conf")).read_text()
servers = "\n".join(f"    server 127.0.0.1:{p};" for p in ports)
for pattern, replacement in [
    (r"    hash \$request_uri consistent;\n", "    least_conn;\n"),
    (r"    server 127\.0\.0\.1:8080;\n", servers + "\n"),
    (r"listen 443 ssl http2 backlog=4096;", "listen 127.0.0.1:8080 backlog=4096;"),
    (r"\n\s*listen \[::\]:443 ssl http2 backlog=4096;", ""),
    (r"\n\s*ssl_[a-z_]+ [^;]*;", ""),
    (r"\n\s*http2_max_concurrent_streams [^;]*;", ""),
    (r"/var/log/nginx/tidewire\.access\.log", str(work / "access.log")),
]:
    site, count = re.subn(pattern, replacement, site)
    assert count >= 1, f"the site no longer has {pattern}"
(work / "site.conf").write_text(site)
(work / "nginx.conf").write_text(f"""
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
daemon off;
events {{ worker_connections 1024; }}
http {{
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {work}/site.conf;
}}
""")
PY
nginx -c "$state/nginx/nginx.conf" -p "$state/nginx" &
pids+=("$!")

for n in 1 2 3; do
  for _ in $(seq 100); do
    grep -q "Reading the event stream" "$state/instance-$n.log" && curl -sf "http://127.0.0.1:${ports[$((n - 1))]}/health" > /dev/null && break
    sleep 0.2
  done
done
for _ in $(seq 50); do curl -sf http://127.0.0.1:8080/health > /dev/null && break; sleep 0.2; done

if $check; then
  # A client on each instance, a broadcast through nginx: each must get it.
  for n in 1 2 3; do
    curl -sN --max-time 10 "http://127.0.0.1:${ports[$((n - 1))]}/events" > "$state/client-$n.out" &
  done
  sleep 1
  curl -sf -X POST http://127.0.0.1:8080/broadcast -H 'Content-Type: application/json' \
       -H "Authorization: Bearer $token" -d '{"message":"to the whole fleet"}'
  echo
  for n in 1 2 3; do
    for _ in $(seq 50); do grep -q "to the whole fleet" "$state/client-$n.out" && break; sleep 0.2; done
    grep -q "to the whole fleet" "$state/client-$n.out" || { echo "instance $n's client got nothing" >&2; exit 1; }
  done
  echo "fleet: a broadcast through nginx reached the clients of all three instances"
  exit 0
fi

cat <<HELP
A fleet of three on one stream (tidewire-fleet), behind nginx on http://127.0.0.1:8080.
Instances: ${ports[*]} (logs in .run/fleet/instance-N.log). Broadcast token: $token
  curl -N http://127.0.0.1:8080/events
  curl -X POST http://127.0.0.1:8080/broadcast -H 'Content-Type: application/json' \\
       -H "Authorization: Bearer $token" -d '{"message":"hello"}'
  bash scripts/publish_sample_event.sh --fleet   # sample events, through the shared exchange
Ctrl+C stops the fleet.
HELP
wait "${pids[0]}"
