#!/usr/bin/env python3
"""Fault runs while events flow: the broker restarted (while events flow and while idle),
FerretDB killed and restarted (while events flow and while catch-up clients connect), and a
chain node that is slow, rate-limits or answers garbage. After each, the service must still
serve, /health must count the connected clients, every published event must be stored
(deposit events exactly once, intent-engine events at least once) and must have reached the
all-events clients that were connected.

Two faults of a fleet (TIDEWIRE_EVENT_STREAM, resume on): `cluster`, the node of the
stream's leader lost from a RabbitMQ cluster of three (scripts/rabbitmq_cluster.sh) behind
one proxy, and `rolling`, a rolling deploy behind the kit's nginx. Their resuming clients
must get exactly what the stream holds for their streams, in order, with no reset and no
5xx, and every event must be stored once.

  bench/faults.py [--binary build/release/src/tidewire] [--only broker,store,chain,cluster,rolling] [--rate 50]

Starts its own RabbitMQ and FerretDB (scripts/services.sh) and stops them afterwards. Prints
one line per fault and a table; exits non-zero when something was lost.
"""
import argparse
import collections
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
import urllib.error
import urllib.request

import pika
import pymongo

from bench_support import ROOT, SERVICES, Services, Tidewire, checkpoint_event, health, missing_builds, status_kib
from cutting_relay import CuttingRelay  # tests/support, on the path through bench_support
from event_bodies import deposit_event, intent_event
from nginx_site import fleet_site_for_test, run_nginx
from resuming_client import ResumingClient

CLUSTER = ROOT / "scripts/rabbitmq_cluster.sh"

TOKEN = "faults-token"
# A SIGINT stop waits at most the service's grace for its parts (2 s) and then ends the
# process, whatever still waits on the store. A stop that takes longer than the grace and a
# margin no busy machine needs fails its row: the process hangs.
STOP_GRACE_SECONDS = 2
STOP_SECONDS = STOP_GRACE_SECONDS + 8
SEQ = re.compile(rb'"(?:benchSeq|startedAtMs)":(\d+)')
# An instance whose broker connection went with a node comes back after its 5 s pause;
# one that takes longer than this has not come back in time.
RECONNECT_SECONDS = 30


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
    publishes again what was not confirmed when the broker goes away. `body` makes event
    `n`'s body (a checkpoint event of `kind` by default). Set `enough` to stop early:
    `numbers` is then cut to the events confirmed. An event whose publish failed before its
    confirm came is in `in_doubt`: the broker may hold it twice once it is published again."""

    def __init__(self, url, exchange, kind, first, count, rate, body=None):
        super().__init__(daemon=True)
        self.url, self.exchange, self.kind = url, exchange, kind
        self.body = body or (lambda n: checkpoint_event(kind, n, keys=10))
        self.numbers = list(range(first, first + count))
        self.rate = rate
        self.confirmed = 0
        self.reconnects = 0
        self.in_doubt = set()
        self.enough = threading.Event()
        self.start()

    def run(self):
        index = 0
        started = time.monotonic()
        while index < len(self.numbers) and not self.enough.is_set():
            publishing = False
            try:
                parameters = pika.URLParameters(self.url)
                parameters.connection_attempts = 1
                parameters.socket_timeout = 2
                connection = pika.BlockingConnection(parameters)
                channel = connection.channel()
                channel.confirm_delivery()
                while index < len(self.numbers) and not self.enough.is_set():
                    due = started + index / self.rate
                    if due > time.monotonic():
                        time.sleep(due - time.monotonic())
                    publishing = True
                    channel.basic_publish(self.exchange, "", self.body(self.numbers[index]),
                                          pika.BasicProperties(delivery_mode=2))
                    publishing = False
                    index += 1
                    self.confirmed = index
                connection.close()
            except (pika.exceptions.AMQPError, OSError):
                if publishing:
                    self.in_doubt.add(self.numbers[index])
                self.reconnects += 1
                time.sleep(0.5)
        self.numbers = self.numbers[:index]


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


class BalancingRelay(CuttingRelay):
    """A TCP proxy on loopback in front of several servers, as a load balancer in production
    is: each new connection goes to the next server in turn that takes it (one that refuses
    is passed over), and a server that goes away ends the connections it had."""

    def __init__(self, target_ports):
        self.targets = list(target_ports)
        self.turn = 0
        self.passed_over = 0  # attempts to servers that refused
        super().__init__(self.targets[0])

    def _open_upstream(self):
        with self.lock:
            first = self.turn
            self.turn = (self.turn + 1) % len(self.targets)
        for step in range(len(self.targets)):
            try:
                return socket.create_connection(("127.0.0.1", self.targets[(first + step) % len(self.targets)]),
                                                timeout=2)
            except OSError:
                with self.lock:
                    self.passed_over += 1
        return None

    def connections_to(self, port):
        """How many connections under way go to the server on `port`."""
        with self.lock:
            pairs = list(self.pairs)
        count = 0
        for _, upstream in pairs:
            with contextlib.suppress(OSError):
                count += upstream.getpeername()[1] == port
        return count


class RabbitCluster:
    """RabbitMQ nodes on loopback joined into one cluster (scripts/rabbitmq_cluster.sh), with
    their state in `state`; all stopped on exit, whatever happened."""

    def __init__(self, state, count=3):
        self.state, self.count = pathlib.Path(state), count

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        subprocess.run(["bash", str(CLUSTER), "stop", str(self.state)], check=False, stdout=subprocess.DEVNULL,
                       timeout=300)

    def start(self):
        """Starts the nodes that are not running (all at first) and waits until each is a
        running member of the cluster; the seconds it took."""
        began = time.monotonic()
        subprocess.run(["bash", str(CLUSTER), "start", str(self.state), str(self.count)], check=True,
                       stdout=subprocess.DEVNULL, timeout=600)
        values = dict(line.split("=", 1) for line in (self.state / "cluster.env").read_text().split())
        self.names = [values[f"RABBITMQ_NODE_{n}_NAME"] for n in range(1, self.count + 1)]
        self.amqp_ports = [int(values[f"RABBITMQ_NODE_{n}_AMQP_PORT"]) for n in range(1, self.count + 1)]
        return time.monotonic() - began

    def stop_node(self, number):
        subprocess.run(["bash", str(CLUSTER), "stop", str(self.state), str(number)], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)

    def kill_node(self, number):
        subprocess.run(["bash", str(CLUSTER), "kill", str(self.state), str(number)], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)

    def queue(self, name, asked):
        """What node `asked` says of the queue `name`: its leader and members, and which of
        them are online, as node numbers; None when the node does not answer."""
        done = subprocess.run(["bash", str(CLUSTER), "ctl", str(self.state), str(asked), "rabbitmqctl", "-q",
                               "list_queues", "name", "type", "leader", "members", "online", "--formatter", "json"],
                              capture_output=True, text=True, timeout=60)
        with contextlib.suppress(ValueError):
            for row in json.loads(done.stdout or "[]"):
                if row["name"] == name:
                    number = {node: n for n, node in enumerate(self.names, 1)}
                    return {"type": row["type"], "leader": number.get(row.get("leader")),
                            "members": sorted(number[m] for m in row.get("members", []) if m in number),
                            "online": sorted(number[m] for m in row.get("online", []) if m in number)}
        return None


class ReadinessWatch(threading.Thread):
    """Asks each instance's /ready every 0.1 s and keeps when its broker connection went away
    and when it came back (monotonic times)."""

    def __init__(self, admin_ports):
        super().__init__(daemon=True)
        self.admin_ports = list(admin_ports)
        self.outages = [[] for _ in self.admin_ports]  # [went, back or None] per instance
        self.done = threading.Event()
        self.start()

    @staticmethod
    def broker_connected(port):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/ready", timeout=2) as reply:
                return json.load(reply).get("broker_connected")
        except urllib.error.HTTPError as answer:
            with contextlib.suppress(ValueError):
                return json.loads(answer.read()).get("broker_connected")
        except (OSError, ValueError):
            pass
        return None  # not known: the instance did not answer

    def run(self):
        while not self.done.wait(0.1):
            for i, port in enumerate(self.admin_ports):
                connected = self.broker_connected(port)
                now = time.monotonic()
                outages = self.outages[i]
                if connected is False and (not outages or outages[-1][1] is not None):
                    outages.append([now, None])
                elif connected and outages and outages[-1][1] is None:
                    outages[-1][1] = now

    def connected_all(self):
        return all(not o or o[-1][1] is not None for o in self.outages) and \
            all(self.broker_connected(port) for port in self.admin_ports)

    def since(self, moment):
        """Per instance, the longest time its broker connection was away after `moment`
        (None: it stayed; inf: it has not come back)."""
        longest = []
        for outages in self.outages:
            spans = [(back if back is not None else float("inf")) - went for went, back in outages if went >= moment]
            longest.append(max(spans) if spans else None)
        return longest

    def told_since(self, moment):
        """Per instance, what `since` says, with when each outage began and ended after `moment`."""
        told = []
        for outages, longest in zip(self.outages, self.since(moment)):
            spans = [f"+{went - moment:.1f}..{'never' if back is None else f'+{back - moment:.1f}'}"
                     for went, back in outages if went >= moment]
            told.append("kept" if longest is None else f"{longest:.1f} s ({', '.join(spans)})")
        return ", ".join(told)

    def stop(self):
        self.done.set()
        self.join(5)


class Broadcaster(threading.Thread):
    """POST /broadcast of "<prefix> <n>" to a port once a second; the status of each answer
    (0: none)."""

    def __init__(self, port, prefix):
        super().__init__(daemon=True)
        self.port, self.prefix = port, prefix
        self.answers = []  # (message, status)
        self.done = threading.Event()
        self.start()

    def run(self):
        n = 0
        while not self.done.is_set():
            message = f"{self.prefix} {n}"
            request = urllib.request.Request(f"http://127.0.0.1:{self.port}/broadcast", method="POST",
                                             data=json.dumps({"message": message}).encode(),
                                             headers={"Content-Type": "application/json",
                                                      "Authorization": f"Bearer {TOKEN}"})
            try:
                with urllib.request.urlopen(request, timeout=15) as reply:
                    self.answers.append((message, reply.status))
            except urllib.error.HTTPError as refused:
                self.answers.append((message, refused.code))
            except OSError:
                self.answers.append((message, 0))
            n += 1
            self.done.wait(1)

    def stop(self):
        self.done.set()
        self.join(30)

    def confirmed(self):
        return [message for message, status in self.answers if status == 200]


def read_stream(url, stream, seconds=120):
    """The stream's messages from its first, in order: (offset, body), until none comes for
    3 s."""
    parameters = pika.URLParameters(url)
    parameters.connection_attempts = 5
    parameters.retry_delay = 1
    connection = pika.BlockingConnection(parameters)
    try:
        channel = connection.channel()
        channel.basic_qos(prefetch_count=1000)
        deadline = time.monotonic() + seconds
        messages = []
        for method, properties, body in channel.consume(stream, arguments={"x-stream-offset": "first"},
                                                        inactivity_timeout=3):
            if method is None or time.monotonic() > deadline:
                break
            messages.append((properties.headers["x-stream-offset"], body))
            channel.basic_ack(method.delivery_tag)
        channel.cancel()
        return messages
    finally:
        with contextlib.suppress(pika.exceptions.AMQPError):
            connection.close()


def names_in(texts, pattern):
    """The first match of `pattern` (its group 1) in each text that has one, in order."""
    return [found.group(1) for text in texts if (found := pattern.search(text))]


def first_each(names):
    seen = set()
    return [n for n in names if not (n in seen or seen.add(n))]


def admin_port(service):
    log = ""
    for _ in range(100):
        log = service.log_path.read_text(errors="replace")
        if found := re.search(r"Admin listener: http://127\.0\.0\.1:(\d+)/", log):
            return int(found.group(1))
        time.sleep(0.1)
    raise RuntimeError(f"no admin listener in {service.log_path}")


def wait_ready(service, seconds=90):
    """Waits until the instance reads the stream and answers /ready with 200."""
    def ready():
        with contextlib.suppress(OSError, ValueError):
            with urllib.request.urlopen(f"http://127.0.0.1:{service.admin_port}/ready", timeout=2) as reply:
                return json.load(reply).get("ready")
        return False
    if not wait_until(ready, seconds):
        raise RuntimeError(f"instance on port {service.port} not ready within {seconds} s; see {service.log_path}")


def start_instance(binary, services, name, settings, port=None):
    service = Tidewire(binary, services, name, TOKEN, settings, port=port)
    service.admin_port = admin_port(service)
    return service


def sigterm(service, seconds=60):
    """Stops an instance gracefully; the seconds it took and its exit status."""
    asked = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    try:
        status = service.process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        service.process.kill()
        status = f"killed after {seconds} s"
        service.process.wait()
    return time.monotonic() - asked, status


class FleetCheck:
    """What resuming clients of a fleet received against what the stream holds. `routes`
    maps each client's path to the names of the stream that path must send, in order; names
    are found in the stream's bodies, the clients' items and the stored events by `pattern`."""

    def __init__(self, pattern, routes):
        self.pattern, self.routes = pattern, routes

    def compare(self, clients, stream_names):
        """Per client: (path, names missing, names extra or repeated, whether the rest came out
        of order)."""
        results = []
        for path, client in clients:
            want = self.routes[path](stream_names)
            got = names_in([json.dumps(item) for _, item in list(client.items)], self.pattern)
            missing = sum((collections.Counter(want) - collections.Counter(got)).values())
            extra = sum((collections.Counter(got) - collections.Counter(want)).values())
            results.append((path, missing, extra, got != want and missing == 0 and extra == 0))
        return results

    def stored(self, collection, expected):
        """(not stored, stored twice) among the names `expected`, from the stored events."""
        counts = {}
        for doc in collection.find({}, {"payload": 1, "_id": 0}):
            for name in names_in([json.dumps(doc.get("payload"))], self.pattern):
                counts[name] = counts.get(name, 0) + 1
        return sum(1 for n in expected if counts.get(n, 0) == 0), sum(1 for n in expected if counts.get(n, 0) > 1)


class TimedClient(ResumingClient):
    """A resuming client that also notes when each of its items came."""

    def __init__(self, url, retry_seconds=0.2):
        self.arrivals = []
        super().__init__(url, retry_seconds=retry_seconds)

    def _dispatch(self, fields, data):
        before = len(self.items)
        super()._dispatch(fields, data)
        if len(self.items) > before:
            self.arrivals.append(time.monotonic())

    def longest_wait(self, since, until):
        """The longest time between two of its items (or `since` and its first) in [since, until]."""
        times = [since] + [t for t in list(self.arrivals) if since < t <= until]
        return max((b - a for a, b in zip(times, times[1:])), default=until - since)


def longest_waits(clients, since, until):
    """Per path, the longest wait of its clients for an item, as text."""
    longest = {}
    for path, client in clients:
        longest[path] = max(longest.get(path, 0.0), client.longest_wait(since, until))
    return ", ".join(f"{path} {wait:.1f} s" for path, wait in longest.items())


def resume_outcomes(service):
    """How the instance's resume requests started (tidewire_resume_requests_total), by outcome."""
    outcomes = collections.Counter()
    with contextlib.suppress(OSError):
        with urllib.request.urlopen(f"http://127.0.0.1:{service.admin_port}/metrics", timeout=5) as reply:
            for line in reply.read().decode().splitlines():
                if found := re.match(r'tidewire_resume_requests_total\{outcome="([a-z_]+)"\} ([0-9.e+]+)', line):
                    outcomes[found.group(1)] += int(float(found.group(2)))
    return outcomes


def told(outcomes):
    return ", ".join(f"{name} {count}" for name, count in sorted(outcomes.items()) if count) or "none"


def fleet_settings(name, amqp_url):
    """An instance of the fleet `name` (its stream, exchange and database), resume on, the
    admin listener on a port of its own."""
    return {"CHECKPOINT_EVENTS_AMQP_URL": amqp_url, "CHECKPOINT_EVENTS_EXCHANGE": name, "TIDEWIRE_EVENT_STREAM": name,
            "SSE_NOTIFICATIONS_QUEUE": name, "MONGODB_DATABASE": name, "TIDEWIRE_RESUME_RETENTION_SECONDS": "600",
            "TIDEWIRE_LOG": "info", "NO_COLOR": "1", "TIDEWIRE_ADMIN_LISTEN": "127.0.0.1:0"}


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

    def fleet_verdict(self, fault, check, clients, stream_names, confirmed, collection, fleet, expected_clients,
                      failures):
        """The row of a fleet's fault: every confirmed event and broadcast in the stream, every
        client with exactly the names its path must send in the stream's order (within 90 s),
        no reset, no 5xx, ids that increase, every event stored once. Returns the summary."""
        lost_by_broker = len(set(confirmed) - set(stream_names))
        wait_until(lambda: all(r[1:] == (0, 0, False) for r in check.compare(clients, stream_names)), 90)
        compared = check.compare(clients, stream_names)
        missing = sum(r[1] for r in compared)
        extra = sum(r[2] for r in compared)
        disordered = sum(1 for r in compared if r[3])
        resets = sum(len(c.resets) for _, c in clients)
        errors = sum(len(c.server_errors()) for _, c in clients)
        backwards = sum(1 for _, c in clients if not c.ids_increase())
        expected = first_each(stream_names)
        wait_until(lambda: check.stored(collection, expected) == (0, 0), 90)
        not_stored, twice = check.stored(collection, expected)
        counted = 0
        for service in fleet:
            with contextlib.suppress(OSError, KeyError, ValueError):
                counted += health(service.port)["all_events"]
        lost = lost_by_broker or missing or not_stored or twice
        failures = failures + [f"{count} {what}" for what, count in (
            ("items repeated or extra", extra), ("clients with items out of order", disordered), ("resets", resets),
            ("5xx answers", errors), ("clients whose ids went backwards", backwards)) if count]
        if counted != expected_clients:
            failures.append(f"/events clients {counted}, not {expected_clients}")
        outcome = "LOST" if lost else f"FAILED: {'; '.join(failures)}" if failures else "nothing lost"
        self.rows.append((fault, len(confirmed), not_stored, twice, missing, f"{counted}/{expected_clients}", outcome))
        return (f"{len(confirmed)} confirmed ({len(set(confirmed) - set(expected))} of them not in the stream), "
                f"{len(stream_names)} in the stream ({len(stream_names) - len(expected)} twice), not stored "
                f"{not_stored}, stored twice {twice}; {len(clients)} resuming clients "
                f"({sum(c.connects for _, c in clients)} connections): {sum(len(c.items) for _, c in clients)} items, "
                f"not delivered {missing}, repeated or extra {extra}, out of order {disordered}, resets {resets}, "
                f"5xx {errors}; /events clients {counted} (expected {expected_clients})")

    def cluster(self):
        """Three RabbitMQ nodes in one cluster behind one TCP proxy, and a fleet of three that
        reaches them through it and reads a stream replicated on all three; resuming clients
        that move between the instances, deposits published at a steady rate with confirms,
        a broadcast a second. The node of the stream's leader is killed (SIGKILL) and started
        again, then the node of the next leader is stopped and started again."""
        name, rate = "faults_cluster", self.args.rate
        pattern = re.compile(r'"(0xbench\d+|say \d+)"')

        def deposits_of(user):
            return lambda names: [n for n in names if n.startswith("0xbench") and int(n[7:]) % 10 == user]
        check = FleetCheck(pattern, {"/events": first_each, **{f"/users/User{k}": deposits_of(k) for k in (1, 2, 3)}})
        fleet, clients, notes, failures = [], [], [], []
        watch = publisher = broadcaster = front = None
        began = time.monotonic()
        with RabbitCluster(self.services.state / "cluster") as cluster:
            notes.append(f"3 nodes up and joined in {time.monotonic() - began:.0f} s")
            broker = BalancingRelay(cluster.amqp_ports)
            url = f"amqp://guest:guest@127.0.0.1:{broker.port}/%2f"
            try:
                # Channels that hold a few seconds of events: a client that comes back after a
                # cut is replayed from the stream, through the proxy, not from memory.
                settings = dict(fleet_settings(name, url), TIDEWIRE_ALL_EVENTS_CHANNEL_BYTES=str(128 << 10),
                                TIDEWIRE_DEPOSIT_CHANNEL_BYTES=str(32 << 10))
                for n in range(3):
                    fleet.append(start_instance(self.args.binary, self.services, f"cluster-{n + 1}", settings))
                for service in fleet:
                    wait_ready(service)
                queue = cluster.queue(name, 1)
                if not queue or queue["type"] != "stream" or queue["members"] != [1, 2, 3]:
                    failures.append(f"the stream is not replicated on the three nodes: {queue}")
                else:
                    notes.append(f"the stream on nodes {queue['members']}, its leader on node {queue['leader']}")
                front = BalancingRelay([service.port for service in fleet])
                paths = ["/events"] * 3 + [f"/users/User{k}" for k in (1, 2, 3)]
                # Away 4 s after each cut: 200 events, more than the channels hold.
                clients = [(path, TimedClient(f"http://127.0.0.1:{front.port}{path}", retry_seconds=4))
                           for path in paths]
                if not wait_until(lambda: all(c.positions for _, c in clients), 60):
                    raise RuntimeError("the resuming clients were told no position within 60 s")
                watch = ReadinessWatch([service.admin_port for service in fleet])
                publisher = Publisher(url, name, "deposit", 600_000, rate * 3600, rate)
                broadcaster = Broadcaster(front.port, "say")
                flowing = time.monotonic()
                time.sleep(5)
                for how in ("killed", "stopped"):
                    queue = cluster.queue(name, 1) or cluster.queue(name, 2)
                    leader = queue["leader"] if queue and queue["leader"] else 1
                    asked = 1 if leader != 1 else 2
                    cut = broker.connections_to(cluster.amqp_ports[leader - 1])
                    struck = time.monotonic()
                    (cluster.kill_node if how == "killed" else cluster.stop_node)(leader)
                    gone_s = time.monotonic() - struck
                    wait_until(lambda: (q := cluster.queue(name, asked)) and q["leader"] not in (None, leader), 60)
                    queue = cluster.queue(name, asked) or {}
                    elected_s = time.monotonic() - struck
                    time.sleep(2)
                    for _, client in clients:
                        client.cut()  # they come back with their last ids, to the next instance
                    if not wait_until(watch.connected_all, 60):
                        failures.append(f"an instance had no broker connection 60 s after node {leader} was {how}")
                    time.sleep(max(0.0, struck + 10 - time.monotonic()))
                    back_s = cluster.start()
                    if not wait_until(lambda: (q := cluster.queue(name, asked)) and q["online"] == [1, 2, 3], 60):
                        failures.append(f"node {leader} did not come back among the stream's members within 60 s")
                    time.sleep(3)
                    for _, client in clients:
                        client.cut()
                    time.sleep(5)
                    away = watch.since(struck)
                    slow = [n + 1 for n, a in enumerate(away) if a is not None and a > RECONNECT_SECONDS]
                    if slow:
                        failures.append(f"instance(s) {slow} reconnected after more than {RECONNECT_SECONDS} s")
                    notes.append(
                        f"node {leader} {how} (in {gone_s:.1f} s; {cut} proxied connections to it): leader on node "
                        f"{queue.get('leader')} after {elected_s:.1f} s; broker connections of instances 1-3 back after "
                        f"{watch.told_since(struck)}; node back in {back_s:.1f} s")
                publisher.enough.set()
                publisher.join(120)
                broadcaster.stop()
                stopped = time.monotonic()
                if publisher.is_alive():
                    failures.append("the publisher was still waiting on the broker 120 s after it was told to stop")
                stream_names = names_in([body.decode(errors="replace") for _, body in read_stream(url, name)],
                                        pattern)
                confirmed = [f"0xbench{n}" for n in publisher.numbers] + broadcaster.confirmed()
                collection = pymongo.MongoClient(self.services.mongodb_url, serverSelectionTimeoutMS=3000)[name].os_events
                summary = self.fleet_verdict("RabbitMQ cluster: leader's node killed, next leader's stopped", check,
                                             clients, stream_names, confirmed, collection, fleet, 3, failures)
                refused = [message for message, status in broadcaster.answers if status != 200]
                print(f"cluster of 3, fleet of 3 behind one proxy, {rate} deposits/s: {summary}; the proxy passed "
                      f"over a node that refused {broker.passed_over}x; publisher "
                      f"reconnected {publisher.reconnects}x, {len(publisher.in_doubt)} publish(es) in doubt; "
                      f"broadcasts {len(broadcaster.answers)}, not answered 200: {len(refused)} "
                      f"({len(set(refused) & set(stream_names))} of them in the stream all the same); "
                      f"longest wait for an item: {longest_waits(clients, flowing, stopped)}; resumes: "
                      f"{told(sum((resume_outcomes(service) for service in fleet), collections.Counter()))}; "
                      + "; ".join(notes), flush=True)
            finally:
                for _, client in clients:
                    client.close()
                for thread in (watch, broadcaster):
                    if thread is not None:
                        thread.stop()
                if publisher is not None:
                    publisher.enough.set()
                for service in fleet:
                    service.stop()
                if front is not None:
                    front.close()
                broker.close()

    def rolling(self):
        """A rolling deploy of a fleet of three behind the deployment kit's nginx: numbered
        events at 100/s (every tenth a deposit) with confirms, a broadcast a second, curl
        resuming clients on the three streams through nginx; each instance in turn is
        stopped with SIGTERM and started again on its port."""
        name, rate = "faults_rolling", 100
        pattern = re.compile(r'"(scale-\d+|tx-roll-\d+|roll \d+)"')
        check = FleetCheck(pattern, {
            "/events": first_each,
            "/request/Req0": lambda names: [n for n in names if n.startswith("scale-") and int(n[6:]) % 3 == 0],
            "/users/U": lambda names: [n for n in names if n.startswith("tx-roll-")]})
        settings = fleet_settings(name, self.services.amqp_url)
        fleet, clients, notes, failures = [], [], [], []
        publisher = broadcaster = nginx = None
        try:
            for n in range(3):
                fleet.append(start_instance(self.args.binary, self.services, f"rolling-{n + 1}", settings))
            for service in fleet:
                wait_ready(service)
            work = self.services.state / "rolling-nginx"
            ports = [service.port for service in fleet]
            nginx_port, nginx = run_nginx(work, None, site_of_port=lambda port: fleet_site_for_test(ports, port, work))
            paths = ["/events", "/request/Req0", "/users/U"] * 2
            clients = [(path, TimedClient(f"http://127.0.0.1:{nginx_port}{path}")) for path in paths]
            if not wait_until(lambda: all(c.positions for _, c in clients), 60):
                raise RuntimeError("the resuming clients were told no position within 60 s")

            def body(n):
                return (deposit_event("U", f"tx-roll-{n}") if n % 10 == 9 else intent_event(n)).encode()
            publisher = Publisher(self.services.amqp_url, name, "intent", 0, rate * 3600, rate, body=body)
            broadcaster = Broadcaster(nginx_port, "roll")
            began = time.monotonic()
            time.sleep(3)
            resumes = collections.Counter()
            for n in range(3):
                resumes += resume_outcomes(fleet[n])
                stop_s, status = sigterm(fleet[n])
                if status != 0:
                    failures.append(f"instance {n + 1} ended with {status} after SIGTERM")
                started = time.monotonic()
                fleet[n] = start_instance(self.args.binary, self.services, f"rolling-{n + 1}-again", settings,
                                          port=fleet[n].port)
                wait_ready(fleet[n])
                notes.append(f"instance {n + 1} stopped in {stop_s:.1f} s, ready {time.monotonic() - started:.1f} s "
                             "after its start")
                time.sleep(3)
            publisher.enough.set()
            publisher.join(120)
            broadcaster.stop()
            if publisher.is_alive():
                failures.append("the publisher was still waiting on the broker 120 s after it was told to stop")
            stopped = time.monotonic()
            took = stopped - began
            stream_names = names_in([body.decode(errors="replace")
                                     for _, body in read_stream(self.services.amqp_url, name)], pattern)
            confirmed = [f"tx-roll-{n}" if n % 10 == 9 else f"scale-{n}" for n in publisher.numbers] + \
                broadcaster.confirmed()
            collection = pymongo.MongoClient(self.services.mongodb_url, serverSelectionTimeoutMS=3000)[name].os_events
            summary = self.fleet_verdict("rolling deploy of 3 behind nginx, 100 events/s", check, clients,
                                         stream_names, confirmed, collection, fleet, 2, failures)
            refused = [message for message, status in broadcaster.answers if status != 200]
            print(f"rolling deploy, {rate} events/s for {took:.0f} s: {summary}; broadcasts "
                  f"{len(broadcaster.answers)}, not answered 200: {len(refused)} "
                  f"({len(set(refused) & set(stream_names))} of them in the stream all the same); "
                  f"longest wait for an item: {longest_waits(clients, began, stopped)}; resumes: "
                  f"{told(sum((resume_outcomes(service) for service in fleet), resumes))}; "
                  + "; ".join(notes), flush=True)
        finally:
            for _, client in clients:
                client.close()
            if broadcaster is not None:
                broadcaster.stop()
            if publisher is not None:
                publisher.enough.set()
            for service in fleet:
                service.stop()
            if nginx is not None:
                nginx.terminate()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    nginx.wait(10)
                if nginx.poll() is None:
                    nginx.kill()
                    nginx.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/src/tidewire"))
    parser.add_argument("--client", default=str(ROOT / "build/release/bench/load_client/tidewire_load_client"))
    parser.add_argument("--only", default="broker,store,chain,stall,poison,stop,cluster,rolling")
    parser.add_argument("--rate", type=int, default=50, help="events per second while a fault happens")
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    unknown = wanted - {"broker", "store", "chain", "stall", "poison", "stop", "cluster", "rolling"}
    if unknown:
        parser.error(f"no such fault: {', '.join(sorted(unknown))}")
    # What the run needs, said before the first fault rather than found after minutes.
    if missing_builds(args.binary, *([args.client] if "stall" in wanted else [])):
        return 2
    # Kept: the services' logs are named at the end, for reading.
    with Services("tidewire-faults-", keep=True) as services:
        run = Run(args, services)
        # The faults of one instance share it; the fleet's start their own instances.
        if wanted & {"broker", "store", "chain", "stall", "poison", "stop"}:
            node = ChainNode()
            service = Tidewire(args.binary, services, "faults", TOKEN,
                               {"TIDEWIRE_LOG": "info", "ZEPHYX_RPC_URL": f"http://127.0.0.1:{node.server_address[1]}"})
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
        for fault, method in (("cluster", run.cluster), ("rolling", run.rolling)):
            if fault in wanted:
                # A fleet's fault that cannot run is a failed row; the next one still runs.
                try:
                    method()
                except (RuntimeError, OSError, subprocess.SubprocessError, pika.exceptions.AMQPError,
                        pymongo.errors.PyMongoError, AssertionError) as failure:
                    print(f"{fault}: could not run: {failure!r}", flush=True)
                    run.rows.append((fault, "-", "-", "-", "-", "-", f"FAILED: {str(failure)[:120]}"))
    header = ("fault", "published", "not stored", "stored twice", "not delivered", "/events clients", "verdict")
    rows = [header] + [tuple(str(v) for v in row) for row in run.rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(header))]
    print()
    for r in rows:
        print("  ".join(v.ljust(widths[i]) for i, v in enumerate(r)))
    print(f"logs: {services.state}")
    return 1 if any(row[-1] != "nothing lost" for row in run.rows) else 0


if __name__ == "__main__":
    sys.exit(main())
