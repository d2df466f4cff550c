#!/usr/bin/env python3
"""Fault runs while events flow: the broker restarted (while events flow and while idle),
FerretDB killed and restarted (while events flow and while catch-up clients connect), and a
chain node that is slow, rate-limits or answers garbage. After each, the service must still
serve, /health must count the connected clients, every published event must be stored
(deposit events exactly once, intent-engine events at least once) and must have reached the
all-events clients that were connected.

  bench/faults.py [--binary build/release/src/tidewire] [--only broker,store,chain] [--rate 50]

Starts its own RabbitMQ and FerretDB (scripts/services.sh) and stops them afterwards. Prints
one line per fault and a table; exits non-zero when something was lost.
"""
import argparse
import contextlib
import json
import http.server
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pika
import pymongo

from bench_support import ROOT, SERVICES, Services, Tidewire, checkpoint_event, health, missing_builds, status_kib

TOKEN = "faults-token"
# A SIGINT stop waits at most the service's grace for its parts (2 s) and then ends the
# process, whatever still waits on the store. A stop that takes longer than the grace and a
# margin no busy machine needs fails its row: the process hangs.
STOP_GRACE_SECONDS = 2
STOP_SECONDS = STOP_GRACE_SECONDS + 8
SEQ = re.compile(rb'"(?:benchSeq|startedAtMs)":(\d+)')


class SseCollector(threading.Thread):
    """An /events client that records the numbers of the events it receives."""

    def __init__(self, port, target="/events"):
        super().__init__(daemon=True)
        self.seen = set()
        self.status = None
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: faults\r\n\r\n".encode())
        self.start()

    def run(self):
        pending = b""
        with contextlib.suppress(OSError):
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                pending += data
                if self.status is None and b"\r\n" in pending:
                    self.status = int(pending.split(b" ", 2)[1])
                lines = pending.split(b"\n")
                pending = lines.pop()
                for line in lines:
                    if line.startswith(b"data:"):
                        for match in SEQ.finditer(line):
                            self.seen.add(int(match.group(1)))

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


class Publisher(threading.Thread):
    """Publishes numbered events at a steady rate with publisher confirms; reconnects and
    publishes again what was not confirmed when the broker goes away."""

    def __init__(self, url, exchange, kind, first, count, rate):
        super().__init__(daemon=True)
        self.url, self.exchange, self.kind = url, exchange, kind
        self.numbers = list(range(first, first + count))
        self.rate = rate
        self.confirmed = 0
        self.reconnects = 0
        self.start()

    def run(self):
        index = 0
        started = time.monotonic()
        while index < len(self.numbers):
            try:
                parameters = pika.URLParameters(self.url)
                parameters.connection_attempts = 1
                parameters.socket_timeout = 2
                connection = pika.BlockingConnection(parameters)
                channel = connection.channel()
                channel.confirm_delivery()
                while index < len(self.numbers):
                    due = started + index / self.rate
                    if due > time.monotonic():
                        time.sleep(due - time.monotonic())
                    channel.basic_publish(self.exchange, "", checkpoint_event(self.kind, self.numbers[index], keys=10),
                                          pika.BasicProperties(delivery_mode=2))
                    index += 1
                    self.confirmed = index
                connection.close()
            except (pika.exceptions.AMQPError, OSError):
                self.reconnects += 1
                time.sleep(0.5)


def services_command(services, action, *names):
    subprocess.run(["bash", str(SERVICES), action, str(services.state), *names], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def kill_ferretdb(services):
    pid = int((services.state / "ferretdb/server.pid").read_text())
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pid, signal.SIGKILL)
    services_command(services, "stop", "ferretdb")  # forgets the dead process


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.5)
    return check()


class ChainNode(http.server.ThreadingHTTPServer):
    """A JSON-RPC node on loopback whose answer to getAccountInfo is set by `mode`."""

    def __init__(self):
        self.mode = "garbage"
        self.requests = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def do_POST(handler):
                handler.rfile.read(int(handler.headers.get("Content-Length", 0)))
                self.requests += 1
                if self.mode == "slow":
                    time.sleep(35)  # beyond the client's 30 s time-out
                if self.mode == "rate-limit":
                    handler.send_response(429)
                    handler.send_header("Retry-After", "1")
                    handler.send_header("Content-Length", "0")
                    handler.end_headers()
                    return
                body = b"\x00{not json" if self.mode == "garbage" else b'{"jsonrpc":"2.0","id":0,"result":'
                handler.send_response(200)
                handler.send_header("Content-Type", "application/json")
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                with contextlib.suppress(OSError):
                    handler.wfile.write(body)

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class Run:
    def __init__(self, args, services):
        self.args, self.services = args, services
        self.rows = []
        self.store = pymongo.MongoClient(services.mongodb_url, serverSelectionTimeoutMS=3000).faults.os_events

    def stored(self, key):
        with contextlib.suppress(pymongo.errors.PyMongoError):
            return [doc for doc in self.store.find({key: {"$exists": True}}, {key: 1})]
        return None

    def verdict(self, fault, numbers, key, exactly_once, collectors, service, expected_clients, failed=None):
        """Adds the fault's row: LOST when an event was not stored or not delivered (or stored
        twice where it must be once) or the client count is off; FAILED: `failed` when the
        fault broke another promise (a stop that took too long, a poison not logged)."""
        def all_stored():
            docs = self.stored(key)
            return docs is not None and {self.value(d, key) for d in docs} >= set(numbers)
        wait_until(all_stored, 90)
        docs = self.stored(key) or []
        values = [self.value(d, key) for d in docs if self.value(d, key) in set(numbers)]
        missing_store = len(set(numbers) - set(values))
        duplicates = len(values) - len(set(values))
        wait_until(lambda: all(set(numbers) <= c.seen for c in collectors), 20)
        missing_sse = sum(len(set(numbers) - c.seen) for c in collectors)
        counts = health(service.port)
        lost = missing_store > 0 or missing_sse > 0 or (exactly_once and duplicates > 0) or \
            counts["all_events"] != expected_clients
        outcome = "LOST" if lost else f"FAILED: {failed}" if failed else "nothing lost"
        self.rows.append((fault, len(numbers), missing_store, duplicates, missing_sse,
                          f'{counts["all_events"]}/{expected_clients}', outcome))
        print(f"{fault}: published {len(numbers)}, not stored {missing_store}, stored twice {duplicates}, "
              f"not delivered {missing_sse}, /events clients {counts['all_events']} (expected {expected_clients})",
              flush=True)

    @staticmethod
    def value(doc, key):
        for part in key.split("."):
            doc = doc.get(part, {}) if isinstance(doc, dict) else {}
        return doc

    def broker(self, service):
        collector = SseCollector(service.port)
        time.sleep(0.5)
        rate = self.args.rate
        publisher = Publisher(self.services.amqp_url, service.exchange, "deposit", 0, rate * 16, rate)
        time.sleep(4)
        services_command(self.services, "stop", "rabbitmq")
        time.sleep(4)
        services_command(self.services, "start", "rabbitmq")
        publisher.join(120)
        self.verdict("broker restarted while events flow", publisher.numbers, "payload.attributes.bench_seq",
                     True, [collector], service, 1)
        # Idle: nothing flows while the broker restarts; events published afterwards arrive.
        services_command(self.services, "stop", "rabbitmq")
        time.sleep(2)
        services_command(self.services, "start", "rabbitmq")
        time.sleep(6)  # the consumer comes back within its 5 s pause
        publisher = Publisher(self.services.amqp_url, service.exchange, "deposit", 100_000, 50, rate)
        publisher.join(120)
        self.verdict("broker restarted while idle", publisher.numbers, "payload.attributes.bench_seq",
                     True, [collector], service, 1)
        collector.close()

    def store_outage(self, service):
        collector = SseCollector(service.port)
        time.sleep(0.5)
        rate = self.args.rate
        publisher = Publisher(self.services.amqp_url, service.exchange, "intent", 200_000, rate * 16, rate)
        time.sleep(4)
        kill_ferretdb(self.services)
        # Catch-up clients connect while the store is gone: an error is logged, the stream is live.
        catchup = [SseCollector(service.port, "/events?catchup-period=5min") for _ in range(20)]
        time.sleep(4)
        services_command(self.services, "start", "ferretdb")
        publisher.join(120)
        ok_status = all(c.status == 200 for c in catchup)
        self.verdict("FerretDB killed while events flow", publisher.numbers, "payload.started_at_ms", False,
                     [collector], service, 21)
        # What the catch-up clients saw live: everything published after they connected.
        late = [n for n in publisher.numbers if n >= 200_000 + 8 * rate]
        self.verdict("FerretDB killed while catch-up clients connect" + ("" if ok_status else " (refused!)"),
                     late, "payload.started_at_ms", False, catchup, service, 21)
        for c in catchup + [collector]:
            c.close()

    def chain(self, service, node):
        collector = SseCollector(service.port)
        time.sleep(0.5)
        numbers = []
        failure = "Failed to get deposit request pda account data from rpc: "
        for n, mode in enumerate(("garbage", "truncated", "rate-limit", "slow")):
            node.mode = mode
            before, errors_before = node.requests, service.log_path.read_text().count(failure)
            started = time.monotonic()
            publisher = Publisher(self.services.amqp_url, service.exchange, "program", 300_000 + n, 1, 1)
            publisher.join(30)
            numbers += publisher.numbers
            wait_until(lambda: node.requests > before, 20)
            asked = time.monotonic()
            health(service.port)  # the HTTP side answers while the consumer waits on the node
            health_s = time.monotonic() - asked
            wait_until(lambda: service.log_path.read_text().count(failure) > errors_before, 60)
            lines = [line for line in service.log_path.read_text().splitlines() if failure in line]
            reason = lines[-1].split(" due to: ")[-1][:70] if len(lines) > errors_before else "no error logged"
            print(f"chain node {mode}: {node.requests - before} request(s), /health answered in {health_s:.3f} s, "
                  f"handled after {time.monotonic() - started:.1f} s: {reason}", flush=True)
        node.mode = "garbage"
        self.verdict("chain node garbage, truncated, 429, slow", numbers, "payload.attributes.bench_seq", True,
                     [collector], service, 1)
        collector.close()


    def poison(self, service):
        """Messages that could halt a consumer or swell its memory, each followed by
        ordinary events: only the poison itself may be lost, and it must be logged."""
        collector = SseCollector(service.port)
        time.sleep(0.5)
        deposit = json.loads(checkpoint_event("deposit", 0))
        too_large = dict(deposit, attributes=dict(deposit["attributes"], filler=[1] * 2_000_000,
                                                  external_chain_tx_hash="0xpoison-large"))
        parent = "p" * 30_000
        bomb = '{"event_payload_publishing_source":"DepositIndexer","span_id":"bomb","attributes":{"' + parent + \
               '":{' + '"k":1,' * 5_000 + '"k":2}}}'
        intent = json.loads(checkpoint_event("intent", 0))
        poisons = [
            ("event of 17 MB", json.dumps(dict(intent, name="n" * (17 << 20))).encode(),
             "the message is"),
            ("document of 34 MB from 4 MB of JSON", json.dumps(too_large).encode(),
             "Failed to persist event to MongoDB: the document is"),
            ("repeated keys under a 30 KB key", bomb.encode(), "Failed to parse generic otel event payload"),
        ]
        connection = pika.BlockingConnection(pika.URLParameters(self.services.amqp_url))
        channel = connection.channel()
        numbers = []
        unlogged = []
        for n, (name, body, logged) in enumerate(poisons):
            started = time.monotonic()
            before = service.log_path.read_text(errors="replace").count(logged)
            channel.basic_publish(service.exchange, "", body, pika.BasicProperties(delivery_mode=2))
            publisher = Publisher(self.services.amqp_url, service.exchange, "deposit", 400_000 + 100 * n, 20, 100)
            publisher.join(60)
            numbers += publisher.numbers
            wait_until(lambda: set(publisher.numbers) <= collector.seen, 60)
            log = service.log_path.read_text(errors="replace")
            if log.count(logged) - before < 1:
                unlogged.append(name)
            print(f"poison {name}: logged {log.count(logged) - before}x, the 20 events after it delivered in "
                  f"{time.monotonic() - started:.1f} s, service RSS {status_kib(service.pid) / 1024:.0f} MiB", flush=True)
        connection.close()
        self.verdict("poison messages, each followed by 20 events", numbers, "payload.attributes.bench_seq", True,
                     [collector], service, 1, failed=f"not logged: {', '.join(unlogged)}" if unlogged else None)
        collector.close()

    def stop_during_outage(self, service):
        """SIGINT while the delivery in hand waits for a store that is gone: the process ends
        within seconds, the delivery comes again to the next process, nothing is lost."""
        kill_ferretdb(self.services)
        publisher = Publisher(self.services.amqp_url, service.exchange, "deposit", 500_000, 10, 10)
        publisher.join(30)
        time.sleep(2)
        asked = time.monotonic()
        service.process.send_signal(signal.SIGINT)
        with contextlib.suppress(subprocess.TimeoutExpired):
            service.process.wait(timeout=30)
        stopped_s = time.monotonic() - asked
        services_command(self.services, "start", "ferretdb")
        again = Tidewire(self.args.binary, self.services, "faults", TOKEN, {"TIDEWIRE_LOG": "info"})
        collector = SseCollector(again.port)
        print(f"stop during a store outage: the process ended {stopped_s:.1f} s after SIGINT "
              f"(status {service.process.returncode})", flush=True)
        # The next process gets the unacknowledged deliveries again; the all-events client
        # joined after some may have passed, so only the store is checked.
        slow = stopped_s > STOP_SECONDS or service.process.returncode != 0
        self.verdict(f"SIGINT during a store outage (stopped in {stopped_s:.1f} s)", publisher.numbers,
                     "payload.attributes.bench_seq", True, [], again, 1,
                     failed=f"stopped in {stopped_s:.1f} s with status {service.process.returncode}, not within "
                            f"{STOP_SECONDS} s with 0" if slow else None)
        collector.close()
        return again

    def stalled_client(self, service, client_binary):
        """Other clients' latency with and without a client that never reads, while 60,000
        events pass (more than the all-events channel holds)."""
        from run import LoadClient  # the benchmark's load client
        client = LoadClient(client_binary)
        # Messages of about 2 KB: 60,000 of them are far more than the socket buffers hold,
        # so the stalled client's stream falls behind the channel, not only the kernel.
        options = dict(path="/events", messages=60_000, rate=0, publishers=8, publish="http",
                       publish_path="/broadcast", token=TOKEN, drain_timeout=30, pad=2000)
        without = client.run(service.port, [service.pid], 100, **options)
        stalled = socket.create_connection(("127.0.0.1", service.port))
        # The default receive buffer: a tiny one can leave the server's TCP backing off for
        # minutes after the client starts reading again (window updates below a segment).
        stalled.sendall(b"GET /events HTTP/1.1\r\nHost: stalled\r\n\r\n")
        time.sleep(0.5)
        with_stalled = client.run(service.port, [service.pid], 100, **options)
        counted = health(service.port)["all_events"]
        stalled.settimeout(30)
        received = b""
        with contextlib.suppress(OSError):
            while b"Connection lagged, please reconnect" not in received[-(1 << 21):]:
                data = stalled.recv(1 << 20)
                if not data:
                    break
                received += data
        lagged = b"Connection lagged, please reconnect" in received
        stalled.close()
        for name, result in (("without a stalled client", without), ("with a stalled client", with_stalled)):
            print(f"100 clients, 60,000 broadcasts {name}: {result['deliveries_per_s']:.0f} deliveries/s, "
                  f"p50 {result['latency_us']['p50'] / 1000:.1f} ms, p99 {result['latency_us']['p99'] / 1000:.1f} ms, "
                  f"missing {result['missing']}, lag notices {result['lag_notices']}", flush=True)
        print(f"stalled client: counted while connected: {counted == 1}, read {len(received)} bytes afterwards, "
              f"lag notice received: {lagged}")
        lost = without["missing"] + with_stalled["missing"]
        self.rows.append(("client stalled while 60,000 events pass", 60_000, "-", "-", lost,
                          f"{counted}/1", "nothing lost" if lost == 0 and lagged and counted == 1 else "LOST"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/src/tidewire"))
    parser.add_argument("--client", default=str(ROOT / "build/release/bench/load_client/tidewire_load_client"))
    parser.add_argument("--only", default="broker,store,chain,stall,poison,stop")
    parser.add_argument("--rate", type=int, default=50, help="events per second while a fault happens")
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    # What the run needs, said before the first fault rather than found after minutes.
    if missing_builds(args.binary, *([args.client] if "stall" in wanted else [])):
        return 2
    # Kept: the service's log is named at the end, for reading.
    with Services("tidewire-faults-", keep=True) as services:
        node = ChainNode()
        service = Tidewire(args.binary, services, "faults", TOKEN,
                           {"TIDEWIRE_LOG": "info", "ZEPHYX_RPC_URL": f"http://127.0.0.1:{node.server_address[1]}"})
        run = Run(args, services)
        try:
            if "broker" in wanted:
                run.broker(service)
            if "store" in wanted:
                run.store_outage(service)
            if "chain" in wanted:
                run.chain(service, node)
            if "stall" in wanted:
                run.stalled_client(service, args.client)
            if "poison" in wanted:
                run.poison(service)
            if "stop" in wanted:
                service = run.stop_during_outage(service)
        finally:
            service.stop()
            node.shutdown()
    header = ("fault", "published", "not stored", "stored twice", "not delivered", "/events clients", "verdict")
    rows = [header] + [tuple(str(v) for v in row) for row in run.rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    print()
    for r in rows:
        print("  ".join(v.ljust(widths[i]) for i, v in enumerate(r)))
    print(f"service log: {service.log_path}")
    return 1 if any(row[-1] != "nothing lost" for row in run.rows) else 0


if __name__ == "__main__":
    sys.exit(main())
