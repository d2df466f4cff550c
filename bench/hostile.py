#!/usr/bin/env python3
"""Hostile clients and the reconnect storm, measured from the outside.

  bench/hostile.py [--binary build/release/src/tidewire] [--client build/release/bench/load_client/tidewire_load_client]
                   [--only attacks,storm] [--attacks chunk-extension,...] [--storm-clients 1000]
                   [--storm-events 30000] [--never-reading 200] [--no-nchan]

attacks: each attack runs for a bounded time against a fresh service and prints the
service's peak resident memory, and whether /health answered and a broadcast reached a
well-behaved /events client meanwhile (both connected before the attack).

storm: stored events of the last five minutes (about 600 bytes each as JSON); the clients
connect to /events?catchup-period=5min within a second and read their whole history. Prints
the time until every client had it, the store queries issued, the peak growth of resident
memory against one history's JSON size, and the POST /broadcast latency during the storm;
then nginx+nchan replaying the same backlog (nchan_subscriber_first_message oldest) to the
same number of subscribers with the same client.

Each row carries `failed`: what the service did not keep to (empty when all held): the
well-behaved client's /health asked and answered each time and every probe received,
and for each attack its own promise (a 400 for an endless chunk header or trailer, every
trickling connection cut, no 503 in a flood and a retrying client served after it, an
upload let go, a reader served past stalled catch-ups, the event after an oversized one
delivered; in the storm every client with its whole history, once). Every attack runs
whatever the rows before it; the exit status is 1 when any row failed.

Starts its own RabbitMQ and FerretDB (scripts/services.sh) and nginx, and stops them
afterwards. Every attack and run is bounded in time.
"""
import argparse
import hashlib
import http.client
import json
import os
import pathlib
import re
import resource
import socket
import subprocess
import sys
import threading
import time

import pymongo

from bench_support import ROOT, Services, Tidewire, missing_builds, pss_kib, status_kib
from nchan import Nchan

TOKEN = "hostile-token"
# Stored events of 100 KB that the stalled catch-up clients ask for.
STALLED_CATCHUP_EVENTS = 200
ATTACKS = ("chunk-extension", "trailer-flood", "header-trickle", "connection-flood", "sse-upload",
           "never-reading-catchup", "stalled-catchups-starve", "oversized-message")


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class MemorySampler(threading.Thread):
    """Samples the proportional set size of the server's processes; keeps the peak (KiB)."""

    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids, self.peak, self.baseline = pids, 0, pss_kib(pids())
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.peak = max(self.peak, pss_kib(self.pids()))
            time.sleep(0.05)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.peak


class SseReader(threading.Thread):
    """A raw /events (or nchan /sub) client that notes when each probe arrives."""

    PROBE = re.compile(rb'probe[^0-9]{0,8}(\d+)')

    def __init__(self, port, path="/events"):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n".encode())
        self.arrived = {}
        self.start()

    def run(self):
        pending = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            pending = (pending + data)[-4096:]
            now = time.monotonic()
            for match in self.PROBE.finditer(pending):
                self.arrived.setdefault(int(match.group(1)), now)

    def close(self):
        self.sock.close()


class Observer(threading.Thread):
    """A well-behaved client: GET /health and a probe broadcast every `period` seconds over
    connections opened before the attack, and an /events client that should get each probe."""

    def __init__(self, port, publish_path="/broadcast", sse_path="/events", period=0.05, token=TOKEN, raw=False):
        super().__init__(daemon=True)
        self.port, self.publish_path, self.period, self.token, self.raw = port, publish_path, period, token, raw
        self.reader = SseReader(port, sse_path)
        self.health = http.client.HTTPConnection("127.0.0.1", port, timeout=5) if not raw else None
        self.publisher = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        self.sent, self.health_answers, self.health_tries, self.post_latency = {}, 0, 0, []
        self.post_failures = 0
        self.health_latency = []
        self.stopping = threading.Event()
        time.sleep(0.3)

    def post(self, number):
        body = json.dumps({"probe": number}) if self.raw else json.dumps({"message": f"probe {number}"})
        headers = {"Content-Type": "application/json"}
        if not self.raw:
            headers["Authorization"] = f"Bearer {self.token}"
        start = time.monotonic()
        self.publisher.request("POST", self.publish_path, body, headers)
        self.publisher.getresponse().read()
        return start, time.monotonic() - start

    def run(self):
        number = 0
        while not self.stopping.is_set():
            try:
                sent, took = self.post(number)
                self.sent[number] = sent
                self.post_latency.append(took)
            except (OSError, http.client.HTTPException):
                self.post_failures += 1
                self.publisher = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            if self.health and number % 10 == 0:
                self.health_tries += 1
                try:
                    asked = time.monotonic()
                    self.health.request("GET", "/health")
                    if self.health.getresponse().read():
                        self.health_answers += 1
                        self.health_latency.append(time.monotonic() - asked)
                except (OSError, http.client.HTTPException):
                    self.health = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            number += 1
            time.sleep(self.period)

    def stop(self):
        self.stopping.set()
        self.join()
        time.sleep(1)
        self.reader.close()
        delays = [self.reader.arrived[n] - t for n, t in self.sent.items() if n in self.reader.arrived]
        return {"probes": len(self.sent) + self.post_failures, "delivered": len(delays), "p50_ms": 1000 * percentile(delays, 0.5),
                "p99_ms": 1000 * percentile(delays, 0.99), "health": f"{self.health_answers}/{self.health_tries}",
                "post_p99_ms": 1000 * percentile(self.post_latency, 0.99),
                "health_p99_ms": 1000 * percentile(self.health_latency, 0.99)}


def keep_sending(sock, head, tail, seconds, limit_bytes=None):
    """Sends `head`, then `tail` again and again until the server closes, the time is up or
    `limit_bytes` went out; returns the bytes sent and the first bytes of the answer."""
    sock.settimeout(1)
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        sock.sendall(head)
        sent += len(head)
        while time.monotonic() < deadline and (limit_bytes is None or sent < limit_bytes):
            sock.sendall(tail)
            sent += len(tail)
    except OSError:
        pass
    sock.setblocking(False)
    try:
        answer = sock.recv(64)
    except OSError:
        answer = b""
    return sent, answer.split(b"\r\n")[0].decode(errors="replace")


CHUNKED_POST = (b"POST /broadcast HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN.encode() +
                b"\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")


def attack_streams(port, head, tail, connections, seconds):
    results = [None] * connections

    def one(i):
        with socket.create_connection(("127.0.0.1", port)) as sock:
            results[i] = keep_sending(sock, head, tail, seconds)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {"bytes_sent_MiB": sum(r[0] for r in results) / 2**20, "answers": sorted({r[1] for r in results})}


def header_trickle(port, connections, seconds):
    """Connections that send their header one byte at a time, every half second."""
    socks = []
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        sock.setblocking(False)
        socks.append(sock)
    closed = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and socks:
        alive = []
        for sock in socks:
            try:
                sock.send(b"X")
                alive.append(sock)
            except OSError:
                closed += 1
                sock.close()
        socks = alive
        time.sleep(0.5)
    for sock in socks:
        sock.close()
    return {"connections": connections, "cut_by_server": closed}


def connection_flood(port, count, seconds):
    """Opens `count` /events connections as fast as it can and holds them."""
    socks, served, refused, failed = [], 0, 0, 0
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=2)
            sock.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
            socks.append(sock)
        except OSError:
            failed += 1
    unanswered = 0
    for sock in socks:
        try:
            head = sock.recv(64)
        except OSError:
            head = b""
        if head.startswith(b"HTTP/1.1 200"):
            served += 1
        elif head.startswith(b"HTTP/1.1 503"):
            refused += 1
        elif not head:
            unanswered += 1  # closed without an answer: what a browser retries by itself
        else:
            failed += 1
    time.sleep(seconds)
    for sock in socks:
        sock.close()
    # A client that retries every half second after a connection that ends unanswered, as a
    # browser's EventSource does: how long until it is served once the flood is gone.
    started, retried_in = time.monotonic(), None
    while time.monotonic() - started < 10:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as sock:
                sock.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
                if sock.recv(64).startswith(b"HTTP/1.1 200"):
                    retried_in = round(time.monotonic() - started, 2)
                    break
        except OSError:
            pass
        time.sleep(0.5)
    return {"opened": count, "served": served, "refused_503": refused, "closed_unanswered": unanswered,
            "failed": failed, "retrying_client_served_after_s": retried_in}


def sse_upload(port, total_bytes, seconds):
    """An /events client that sends up to `total_bytes` at the service within `seconds`."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        started = time.monotonic()
        sent, _ = keep_sending(sock, b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n", b"u" * 65536, seconds, total_bytes)
        return {"sent_MiB": round(sent / 2**20, 1), "upload_s": round(time.monotonic() - started, 2)}


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def store_events(mongodb_url, database, count, pad):
    """Stores `count` events of the last minute in the service's collection, as the service
    stores broadcasts; returns the JSON size of one all-events item."""
    collection = pymongo.MongoClient(mongodb_url)[database].os_events
    now_ms = int(time.time() * 1000)
    documents = []
    for n in range(count):
        documents.append({"event_message_id": hashlib.sha256(f"storm-{n}".encode()).hexdigest(),
                          "event_created_at_ms": now_ms - 60_000 + n * 60_000 // count,
                          "payload": {"seq": n, "ts": 0, "pad": "x" * pad}})
    for start in range(0, count, 1000):
        collection.insert_many(documents[start:start + 1000], ordered=False)
    sample = {"eventMessageId": documents[0]["event_message_id"],
              "eventCreatedAtMs": documents[0]["event_created_at_ms"], "payload": documents[0]["payload"]}
    return len(json.dumps(sample, separators=(",", ":")))


def never_reading_catchup(port, clients, seconds):
    socks = []
    for _ in range(clients):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"GET /events?catchup-period=5min HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(sock)
    time.sleep(seconds)
    for sock in socks:
        sock.close()
    return {"clients": clients}


def stalled_catchups_starve(port, clients, hold_seconds):
    """`clients` clients, one after another, ask for the history and never read; then a client
    that reads asks for it too: how much of the history it gets."""
    socks = []
    for _ in range(clients):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"GET /events?catchup-period=10min HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(sock)
        # The response starts once the client's history is read: the next client asks after
        # it, so that every client gets a query (and a history) of its own.
        sock.settimeout(30)
        try:
            sock.recv(1)
        except OSError:
            pass
    got, started = 0, time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as reader:
        reader.sendall(b"GET /events?catchup-period=10min HTTP/1.1\r\nHost: x\r\n\r\n")
        marker, tail = b'"seq":', b""  # in the stored events only, not in the probes
        while time.monotonic() - started < hold_seconds:
            try:
                data = reader.recv(1 << 20)
            except OSError:
                break
            if not data:
                break
            # Markers split between two reads are counted once, in the joined bytes.
            joined = tail + data
            got += joined.count(marker) - tail.count(marker)
            tail = joined[-(len(marker) - 1):]
            if got >= STALLED_CATCHUP_EVENTS:
                break
    for sock in socks:
        sock.close()
    return {"never_reading": clients, "reader_got": f"{got}/{STALLED_CATCHUP_EVENTS}",
            "reader_s": round(time.monotonic() - started, 1)}


def oversized_message(tidewire, size):
    """A message of `size` bytes through the broker, then an ordinary one: the second must be
    delivered, and the first must not be held whole."""
    import pika
    connection = pika.BlockingConnection(pika.URLParameters(tidewire.amqp_url))
    channel = connection.channel()
    body = json.dumps({"event_payload_publishing_source": "IntentEngine", "span_id": "huge", "name": "n" * size})
    channel.basic_publish(tidewire.exchange, "", body.encode(), pika.BasicProperties(delivery_mode=2))
    after = json.dumps({"event_payload_publishing_source": "IntentEngine", "span_id": "after", "started_at_ms": 1,
                        "ended_at_ms": 2, "name": "probe 999999", "is_trace_terminating": False,
                        "attributes": {"request_account_address": "Req", "intent": "Swap", "done_by": "x",
                                       "employee_id": 1, "external_chain_id": 1}})
    started = time.monotonic()
    channel.basic_publish(tidewire.exchange, "", after.encode(), pika.BasicProperties(delivery_mode=2))
    connection.close()
    return {"message_MiB": round(size / 2**20), "published_s": round(time.monotonic() - started, 1)}


def observer_failures(row):
    """What the well-behaved client missed during an attack."""
    failed = []
    answered, asked = row["health"].split("/")
    if answered != asked:
        failed.append(f"/health answered {row['health']}")
    delivered, probes = row["probes_delivered"].split("/")
    if delivered != probes:
        failed.append(f"probes delivered {row['probes_delivered']}")
    return failed


# An upload at the service is let go after 64 KiB: what the sockets' buffers take on top is
# a few MiB; before the limit the service read 975 MiB in 30 s.
UPLOAD_LET_GO_MIB = 64


def attack_failures(row):
    """What one attack's row shows the service did not keep to."""
    failed = observer_failures(row)
    name = row["attack"]
    if name in ("chunk-extension", "trailer-flood") and not all(a.startswith("HTTP/1.1 400") for a in row["answers"]):
        failed.append(f"answered {row['answers']}, not 400")
    if name == "header-trickle" and row["cut_by_server"] != row["connections"]:
        failed.append(f"{row['cut_by_server']} of {row['connections']} trickling connections cut")
    if name == "connection-flood":
        if row["refused_503"]:
            failed.append(f"{row['refused_503']} answered 503")
        if row["retrying_client_served_after_s"] is None:
            failed.append("a retrying client was not served within 10 s after the flood")
    if name == "sse-upload" and row["sent_MiB"] >= UPLOAD_LET_GO_MIB:
        failed.append(f"{row['sent_MiB']} MiB uploaded before the service let go")
    if name == "stalled-catchups-starve" and row["reader_got"] != f"{STALLED_CATCHUP_EVENTS}/{STALLED_CATCHUP_EVENTS}":
        failed.append(f"the reader got {row['reader_got']}")
    if name == "oversized-message" and not row["next_event_delivered"]:
        failed.append("the event after the oversized one was not delivered")
    return failed


def storm_failures(row):
    """What the storm's row shows the service did not keep to: every client connected, with
    its whole history once."""
    failed = []
    if row["connected"] != row["clients"]:
        failed.append(f"{row['connected']} of {row['clients']} clients connected")
    if row["missing"] or row["duplicates"]:
        failed.append(f"{row['missing']} missing, {row['duplicates']} repeated")
    return failed


def run_attack(name, args, services):
    extra = {"TIDEWIRE_LOG": "warn"}
    if name == "connection-flood":
        extra["TIDEWIRE_MAX_CONNECTIONS"] = str(args.flood_cap)
    tidewire = Tidewire(args.binary, services, "hostile_" + name.replace("-", "_"), TOKEN, extra)
    try:
        if name == "never-reading-catchup":
            store_events(services.mongodb_url, tidewire.exchange, args.storm_events, 460)
        if name == "stalled-catchups-starve":
            store_events(services.mongodb_url, tidewire.exchange, STALLED_CATCHUP_EVENTS, 100_000)
        baseline = None
        if name == "sse-upload":
            observer = Observer(tidewire.port)
            observer.start()
            time.sleep(args.attack_seconds)
            baseline = observer.stop()
        sampler = MemorySampler(lambda: [tidewire.pid])
        sampler.start()
        observer = Observer(tidewire.port)
        observer.start()
        cpu_before, started = cpu_seconds(tidewire.pid), time.monotonic()
        if name == "chunk-extension":
            outcome = attack_streams(tidewire.port, CHUNKED_POST + b"1;", b"a" * 65536, 2, args.attack_seconds)
        elif name == "trailer-flood":
            outcome = attack_streams(tidewire.port, CHUNKED_POST + b"1\r\n{\r\n0\r\n", b"X-T: " + b"t" * 90 + b"\r\n",
                                     2, args.attack_seconds)
        elif name == "header-trickle":
            outcome = header_trickle(tidewire.port, 2000, 12)
        elif name == "connection-flood":
            outcome = connection_flood(tidewire.port, args.flood_cap + 1000, args.attack_seconds)
        elif name == "sse-upload":
            outcome = sse_upload(tidewire.port, 2**30, 30)
        elif name == "stalled-catchups-starve":
            outcome = stalled_catchups_starve(tidewire.port, 40, 60)
        elif name == "oversized-message":
            outcome = oversized_message(tidewire, 100 * 2**20)
            deadline = time.monotonic() + 60
            while 999999 not in observer.reader.arrived and time.monotonic() < deadline:
                time.sleep(0.1)
            outcome["next_event_delivered"] = 999999 in observer.reader.arrived
        else:
            outcome = never_reading_catchup(tidewire.port, args.never_reading, args.hold_seconds)
        # The well-behaved client goes on for the attack's time at least.
        time.sleep(max(0.0, args.attack_seconds - (time.monotonic() - started)))
        cpu = cpu_seconds(tidewire.pid) - cpu_before
        seen = observer.stop()
        peak = sampler.stop()
        outcome["server_cpu_s"] = round(cpu, 2)
        if baseline:
            outcome["probe_p99_ms_without_attack"] = round(baseline["p99_ms"], 2)
        return {"attack": name, "peak_pss_MiB": round(peak / 1024, 1),
                "growth_MiB": round((peak - sampler.baseline) / 1024, 1),
                "health": seen["health"], "probes_delivered": f'{seen["delivered"]}/{seen["probes"]}',
                "probe_p99_ms": round(seen["p99_ms"], 2), **outcome}
    finally:
        tidewire.stop()


def storm_client(args, port, path, server_pids):
    command = [args.client, "--port", str(port), "--clients", str(args.storm_clients), "--path", path,
               "--messages", str(args.storm_events), "--publish", "none", "--seq-key", "seq", "--ts-key", "ts",
               "--max-connecting", "1000", "--settle", "0", "--drain-timeout", "300"]
    for pid in server_pids:
        command += ["--server-pid", str(pid)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result.pop("histogram", None)
    return result


def storm_tidewire(args, services):
    tidewire = Tidewire(args.binary, services, "storm", TOKEN,
                        {"TIDEWIRE_LOG": "warn,tidewire::clients::catchup_queries=debug,"
                                         "tidewire::handlers::events_catchup_handler=info"})
    try:
        item_bytes = store_events(services.mongodb_url, tidewire.exchange, args.storm_events, 460)
        history_mib = item_bytes * args.storm_events / 2**20
        sampler = MemorySampler(lambda: [tidewire.pid])
        sampler.start()
        observer = Observer(tidewire.port)
        observer.start()
        result = storm_client(args, tidewire.port, "/events?catchup-period=5min", [tidewire.pid])
        seen = observer.stop()
        peak = sampler.stop()
        log = pathlib.Path(tidewire.log_path).read_text(errors="replace")
        queries = log.count("Catch-up query of the last") or log.count("Fetched ")
        growth = (peak - sampler.baseline) / 1024
        return {"server": "tidewire", "clients": args.storm_clients, "connected": result["connected"],
                "deliveries": result["deliveries"], "missing": result["missing"], "duplicates": result["duplicates"],
                "replay_s": round(result["connect_s"] + result["elapsed_s"], 2), "queries": queries,
                "history_MiB": round(history_mib, 1), "peak_growth_MiB": round(growth, 1),
                "growth_vs_history": round(growth / history_mib, 2),
                "broadcast_p99_ms": round(seen["post_p99_ms"], 1), "probe_p99_ms": round(seen["p99_ms"], 1),
                "health_p99_ms": round(seen["health_p99_ms"], 1),
                "server_cpu_s": result["server_cpu_s"]}
    finally:
        tidewire.stop()


def storm_nchan(args):
    nchan = Nchan(first_message="oldest")
    try:
        publisher = http.client.HTTPConnection("127.0.0.1", nchan.port, timeout=10)
        for n in range(args.storm_events):
            publisher.request("POST", "/pub", json.dumps({"seq": n, "ts": 0, "pad": "x" * 540}))
            publisher.getresponse().read()
        sampler = MemorySampler(lambda: nchan.pids)
        sampler.start()
        observer = Observer(nchan.port, "/pub", "/sub", raw=True)
        observer.start()
        result = storm_client(args, nchan.port, "/sub", nchan.pids)
        seen = observer.stop()
        peak = sampler.stop()
        growth = (peak - sampler.baseline) / 1024
        return {"server": "nchan", "clients": args.storm_clients, "connected": result["connected"],
                "deliveries": result["deliveries"], "missing": result["missing"],
                "duplicates": result["duplicates"], "replay_s": round(result["connect_s"] + result["elapsed_s"], 2),
                "peak_growth_MiB": round(growth, 1), "broadcast_p99_ms": round(seen["post_p99_ms"], 1),
                "probe_p99_ms": round(seen["p99_ms"], 1), "server_cpu_s": result["server_cpu_s"]}
    finally:
        nchan.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/src/tidewire"))
    parser.add_argument("--client", default=str(ROOT / "build/release/bench/load_client/tidewire_load_client"))
    parser.add_argument("--only", default="attacks,storm")
    parser.add_argument("--attacks", default=",".join(ATTACKS))
    parser.add_argument("--attack-seconds", type=float, default=3)
    parser.add_argument("--flood-cap", type=int, default=5000, help="TIDEWIRE_MAX_CONNECTIONS in the flood")
    parser.add_argument("--never-reading", type=int, default=200, help="catch-up clients that never read")
    parser.add_argument("--hold-seconds", type=float, default=30, help="how long they stay")
    parser.add_argument("--storm-clients", type=int, default=1000)
    parser.add_argument("--storm-events", type=int, default=30000)
    parser.add_argument("--no-nchan", action="store_true")
    args = parser.parse_args()
    if missing_builds(args.binary, *([args.client] if "storm" in args.only.split(",") else [])):
        return 2
    wanted = set(args.only.split(","))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rows = []
    with Services("tidewire-hostile-") as services:
        if "attacks" in wanted:
            for name in args.attacks.split(","):
                row = run_attack(name, args, services)
                row["failed"] = attack_failures(row)
                print(json.dumps(row), flush=True)
                rows.append(row)
        if "storm" in wanted:
            row = storm_tidewire(args, services)
            row["failed"] = storm_failures(row)
            print(json.dumps(row), flush=True)
            rows.append(row)
            if not args.no_nchan:
                # For comparison only: nchan's row is not judged.
                row = storm_nchan(args)
                print(json.dumps(row), flush=True)
                rows.append(row)
    failed = [f"{row.get('attack') or row['server'] + ' storm'}: {'; '.join(row['failed'])}"
              for row in rows if row.get("failed")]
    if failed:
        print("\nfailed:\n  " + "\n  ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
