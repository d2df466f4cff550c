#!/usr/bin/env python3
"""Resume by event id, measured.

  bash bench/run.sh resume [--only onoff,storm,fleet-storm,nchan] [--repeat N]

onoff: /events fan-out with resume off, and on with every client in resume mode
       (`?last-event-id=`), at 1k clients x 100 msg/s and at the highest rate: server CPU
       per delivery and p99 latency (the median of `--repeat` alternating runs).
storm: 1,000 clients on /users/{addr} over 1,000 addresses, each 100 items behind, all
       reconnecting within a second right after a restart (nothing held in memory: every
       replay comes from the resume log): time until every client has its 100 items, the
       store reads, the service's peak memory above its idle level, and POST /broadcast's
       p99 meanwhile; beside nginx+nchan resuming 1,000 subscribers 100 messages behind by
       Last-Event-ID from its buffer, with the same client.
fleet-storm: the same storm in fleet mode (`TIDEWIRE_EVENT_STREAM`): the deposits go
       through the stream, and every replay after the restart is read back from it.

After each figure a verdict line: `ok`, or `FAILED:` and what failed (a delivery missing
or repeated with resume off or on; in the storm, a client without exactly its items, a
resume reset or unable to read the log, a client still waiting after 120 s). Every
scenario runs whatever the verdicts before it; the exit status is 1 when any failed.
"""
import argparse
import contextlib
import hashlib
import hmac
import http.client
import json
import re
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import bson
import pymongo

from bench_support import ROOT, Services, Tidewire, free_port, pss_kib
from nchan import Nchan
from run import MAX_RATE_PUBLISHERS, TOKEN, LoadClient, Server, fanout, median_run, micros_per_delivery

USERS = 1000
BEHIND = 100
RESUME = {"TIDEWIRE_RESUME_RETENTION_SECONDS": "3600", "TIDEWIRE_LOG": "warn,tidewire::clients::mongodb_client=debug"}
# (the store client's debug lines say how long each read of the resume log took)

# A channel per user, as the service has a stream per user; 200 messages kept for resuming.
NCHAN_LOCATIONS = """
    location ~ ^/pub/(\\w+)$ {{
      nchan_publisher;
      nchan_channel_id $1;
      nchan_message_buffer_length 200;
      nchan_message_timeout 1h;
    }}
    location ~ ^/sub/(\\w+)$ {{
      nchan_subscriber eventsource;
      nchan_channel_id $1;
      nchan_subscriber_first_message {first_message};
    }}
"""


def base36(n):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while True:
        n, r = divmod(n, 36)
        out = digits[r] + out
        if n == 0:
            return out


def tidewire_id(tag, secret, kind, key, seq, at_ms):
    """An id as the service writes them, sealed with the instance's key (read from its store)."""
    head = f"{tag}-{kind}{base36(seq)}-{base36(at_ms)}"
    mac = hmac.new(secret.encode(), head.encode() + b"\0" + key.encode(), hashlib.sha256).hexdigest()[:12]
    return f"{head}-{mac}"


class StormClients:
    """Connects one SSE client per (path, Last-Event-ID) as fast as it can, in one thread
    with a selector, and counts each one's JSON items until each has `want`."""

    PATTERN = b'data: {"'

    def __init__(self, port, requests, want):
        self.want = want
        self.counts = [0] * len(requests)
        self.done_at = None
        self.selector = selectors.DefaultSelector()
        self.started = time.monotonic()
        tails = {}
        for index, (path, last_id) in enumerate(requests):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                      f"Last-Event-ID: {last_id}\r\n\r\n".encode())
            s.setblocking(False)
            self.selector.register(s, selectors.EVENT_READ, index)
            tails[index] = b""
        self.connected_in = time.monotonic() - self.started
        self.tails = tails
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        remaining = len(self.counts)
        while remaining:
            for key, _ in self.selector.select(timeout=1):
                index = key.data
                try:
                    data = key.fileobj.recv(262144)
                except BlockingIOError:
                    continue
                if not data:
                    self.selector.unregister(key.fileobj)
                    continue
                joined = self.tails[index] + data
                before = self.counts[index]
                self.counts[index] += joined.count(self.PATTERN)
                self.tails[index] = joined[-(len(self.PATTERN) - 1):]
                if before < self.want <= self.counts[index]:
                    remaining -= 1
        self.done_at = time.monotonic()

    def wait(self, timeout):
        self.thread.join(timeout)
        return None if self.done_at is None else self.done_at - self.started

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


class Prober:
    """POST /broadcast every 20 ms; the latencies while it runs."""

    def __init__(self, port, token):
        self.port, self.token, self.latencies, self.stopped = port, token, [], False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        body = json.dumps({"message": "probe"}).encode()
        while not self.stopped:
            request = urllib.request.Request(f"http://127.0.0.1:{self.port}/broadcast", data=body, method="POST",
                                             headers={"Content-Type": "application/json",
                                                      "Authorization": f"Bearer {self.token}"})
            started = time.monotonic()
            with urllib.request.urlopen(request, timeout=30) as reply:
                reply.read()
            self.latencies.append(time.monotonic() - started)
            time.sleep(0.02)

    def stop(self):
        self.stopped = True
        self.thread.join(10)
        ordered = sorted(self.latencies)
        return {"count": len(ordered), "p50_ms": 1000 * ordered[len(ordered) // 2],
                "p99_ms": 1000 * ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]}


class PeakPss:
    def __init__(self, pids):
        self.pids, self.peak, self.stopped = pids, 0, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped:
            self.peak = max(self.peak, pss_kib(self.pids()))
            time.sleep(0.05)

    def stop(self):
        self.stopped = True
        self.thread.join(5)
        return self.peak


def scrape(admin, name):
    with urllib.request.urlopen(f"http://{admin}/metrics", timeout=5) as reply:
        text = reply.read().decode()
    return {m.group(1) or "": float(m.group(2)) for m in re.finditer(
        rf"^{name}(?:{{[^}}]*outcome=\"([^\"]+)\"[^}}]*}})?\s+([0-9.e+]+)$", text, re.M)}


def deposit_json(user, n):
    return json.dumps({"span_id": "dep", "parent_span_id": None, "started_at_ms": 1, "ended_at_ms": 2,
                       "name": "Deposit sighted", "error": None, "done_by": "deposit-tracker-service",
                       "employee_id": 2, "zephyx_account_address": user, "external_chain_deposit_tx_hash": f"tx-{n}",
                       "external_chain_id": 1, "external_mint_address": "0xm", "zephyx_mint_address": "Mint",
                       "amount": "5"}, separators=(",", ":"))


def pack_item(seq, at_ms, key, source, json_text):
    """One item of a block of the resume log, packed as the service packs them."""
    texts = b"".join(struct.pack("<I", len(t)) + t for t in (key.encode(), source.encode(), json_text.encode()))
    return struct.pack("<Qq", seq, at_ms) + texts


def zstd_frame(data):
    """`data` as one zstd frame that says its size and has a checksum, as the service writes."""
    return subprocess.run(["zstd", "-1", "-q", "-c", "--check", f"--stream-size={len(data)}"], input=data,
                          capture_output=True, check=True).stdout


def onoff_failures(summary):
    """What went wrong in one on/off comparison: any delivery missing or repeated."""
    return [f"{mode}: {summary[mode]['missing']} missing, {summary[mode]['duplicates']} repeated"
            for mode in ("off", "on") if summary[mode]["missing"] or summary[mode]["duplicates"]]


def storm_failures(result):
    """What went wrong in the storm: a client without exactly its items, a resume that was
    reset or could not read the log, or clients still waiting at the end of the time."""
    failed = []
    if result["all_live_s"] is None:
        failed.append("not every client had its items within 120 s")
    if result["complete"] != USERS:
        failed.append(f"{result['complete']} of {USERS} clients got their {BEHIND} items")
    if result["over"]:
        failed.append(f"{result['over']} clients got more than their {BEHIND} items")
    refused = {k: v for k, v in result["resumes"].items() if (k.startswith("reset") or k == "store_failed") and v}
    if refused:
        failed.append(f"resumes not served: {refused}")
    return failed


def print_verdict(name, failed):
    print(f"{name}: " + ("ok" if not failed else "FAILED: " + "; ".join(failed)), flush=True)


def measure_storm(service, admin, requests):
    """The storm of `requests` on `service`, with its memory above idle and the broadcasts'
    latency meanwhile."""
    idle = pss_kib([service.pid])
    peak = PeakPss(lambda: [service.pid])
    prober = Prober(service.port, TOKEN)
    time.sleep(1)
    clients = StormClients(service.port, requests, BEHIND)
    took = clients.wait(120)
    broadcasts = prober.stop()
    peak_kib = peak.stop()
    result = {"connected_in_s": clients.connected_in, "all_live_s": took,
              "complete": sum(1 for c in clients.counts if c >= BEHIND),
              "over": sum(1 for c in clients.counts if c > BEHIND),
              "resumes": scrape(admin, "tidewire_resume_requests_total"),
              "idle_pss_mib": idle / 1024, "peak_above_idle_mib": (peak_kib - idle) / 1024,
              "broadcast": broadcasts}
    clients.close()
    return result


def tidewire_storm(binary, services):
    admin = f"127.0.0.1:{free_port()}"
    settings = dict(RESUME, TIDEWIRE_ADMIN_LISTEN=admin)
    first = Tidewire(binary, services, "storm", TOKEN, settings)
    first.stop()
    database = pymongo.MongoClient(services.mongodb_url)["storm"]
    log = database["os_events_resume"]
    instance = log.find_one({"_id": "instance"})
    now_ms = int(time.time() * 1000)
    # The history: 100 deposits of each of 1,000 users, interleaved, as the service keeps
    # them when they come one at a time: 64 writes are merged into a block of 64 items,
    # 64 such blocks into one of 4,096; the newest items are in blocks of 64.
    documents = []
    total = USERS * BEHIND
    settled = total - total % 4096
    starts = list(range(1, settled + 1, 4096)) + list(range(settled + 1, total + 1, 64))
    for first in starts:
        last = min(first + (4095 if first <= settled else 63), total)
        packed = b"".join(pack_item(seq, now_ms, f"User{(seq - 1) % USERS}", "",
                                    deposit_json(f"User{(seq - 1) % USERS}", seq))
                          for seq in range(first, last + 1))
        documents.append({"_id": f"d@{first}-{last}", "kind": "d", "first": first, "last": last, "at_ms": now_ms,
                          "items": bson.Binary(zstd_frame(packed))})
    for start in range(0, len(documents), 100):
        log.insert_many(documents[start:start + 100], ordered=False)
    log.update_one({"_id": "reserved:d"}, {"$set": {"seq": USERS * BEHIND}}, upsert=True)
    service = Tidewire(binary, services, "storm", TOKEN, settings)
    try:
        time.sleep(1)
        requests = [(f"/users/User{k}", tidewire_id(instance["tag"], instance["secret"], "d", f"User{k}", k, now_ms))
                    for k in range(USERS)]
        result = measure_storm(service, admin, requests)
        result["store_reads"] = scrape(admin, "tidewire_resume_store_reads_total")
        service.stop()
        # The service's own account of its reads (a debug line of the store client).
        result["store_read_lines"] = [re.sub(r".*(Read \d+ blocks)", r"\1", line).strip()
                                      for line in open(service.log_path) if "blocks of the resume log" in line]
        return result
    finally:
        service.stop()


def deposit_event(user, n):
    """A deposit-indexer event of `user`, the n-th of the storm."""
    return json.dumps({
        "event_payload_publishing_source": "DepositIndexer", "span_id": "dep", "started_at_ms": 1, "ended_at_ms": 2,
        "name": "Deposit sighted", "is_trace_terminating": False,
        "attributes": {"external_chain_tx_hash": f"tx-{n}", "external_chain_id": 1,
                       "done_by": "deposit-tracker-service", "employee_id": 2, "zephyx_user_pubkey": user,
                       "zephyx_mint": "Mint", "external_chain_deposit_address": "0xd", "external_mint_address": "0xm",
                       "amount": "5"}})


def fleet_storm(binary, services):
    """The storm in fleet mode: the 100,000 deposits go through the fleet's stream; the
    instance starts again (nothing held in memory), and every replay is read back from the
    stream, shared by the clients asking at once."""
    import pika
    admin = f"127.0.0.1:{free_port()}"
    stream = f"storm_stream_{int(time.time())}"
    settings = dict(RESUME, TIDEWIRE_ADMIN_LISTEN=admin, TIDEWIRE_EVENT_STREAM=stream, TIDEWIRE_LOG="warn")
    service = Tidewire(binary, services, "fleet_storm", TOKEN, settings)
    connection = pika.BlockingConnection(pika.URLParameters(services.amqp_url))
    channel = connection.channel()
    total = USERS * BEHIND
    for n in range(total):
        channel.basic_publish("fleet_storm", "", deposit_event(f"User{n % USERS}", n).encode())
    # Handled once the instance's place in the stream has reached the last message.
    deadline = time.monotonic() + 600
    while scrape(admin, "tidewire_event_stream_offset").get("", -1) < total - 1 and time.monotonic() < deadline:
        time.sleep(2)
    # Each message's offset, as the stream numbers them.
    offsets = []
    channel.basic_qos(prefetch_count=1000)
    for method, properties, _ in channel.consume(stream, arguments={"x-stream-offset": "first"},
                                                 inactivity_timeout=3):
        if method is None:
            break
        offsets.append(properties.headers["x-stream-offset"])
        channel.basic_ack(method.delivery_tag)
    channel.cancel()
    connection.close()
    service.stop()
    fleet = pymongo.MongoClient(services.mongodb_url)["fleet_storm"]["os_events_fleet"]
    key = fleet.find_one({"_id": "resume-key"})
    epoch = next(d["name"] for d in fleet.find({"kind": "epoch"}) if d["previous"] == "")
    service = Tidewire(binary, services, "fleet_storm", TOKEN, settings)
    try:
        time.sleep(1)
        # User k's first deposit is message k: its client stands just before it.
        requests = [(f"/users/User{k}", tidewire_id(key["tag"], key["secret"], "d", f"User{k}",
                                                   offsets[k - 1] + 1 if k else 0, int(epoch, 16)))
                    for k in range(USERS)]
        return measure_storm(service, admin, requests)
    finally:
        service.stop()
        with contextlib.suppress(Exception):
            connection = pika.BlockingConnection(pika.URLParameters(services.amqp_url))
            connection.channel().queue_delete(stream)
            connection.close()


def nchan_storm():
    nchan = Nchan(locations=NCHAN_LOCATIONS)
    try:
        port = nchan.port

        def publish_round(n):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            for k in range(USERS):
                connection.request("POST", f"/pub/User{k}", body=json.dumps({"n": n}),
                                   headers={"Content-Type": "application/json"})
                connection.getresponse().read()
            connection.close()

        # Each subscriber gets one message (its id), then 100 more are published while it is away.
        subscribers = []
        for k in range(USERS):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /sub/User{k} HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n".encode())
            subscribers.append(s)
        time.sleep(1)
        publish_round(0)
        ids = []
        for s in subscribers:
            s.settimeout(10)
            raw = b""
            while not re.search(rb"id: ([^\r\n]+)\n", raw):
                raw += s.recv(65536)
            ids.append(re.search(rb"id: ([^\r\n]+)\n", raw).group(1).decode())
            s.close()
        threads = [threading.Thread(target=publish_round, args=(n,)) for n in range(1, BEHIND + 1)]
        for start in range(0, len(threads), 8):
            batch = threads[start:start + 8]
            for t in batch:
                t.start()
            for t in batch:
                t.join()
        time.sleep(1)
        idle = pss_kib(nchan.pids)
        peak = PeakPss(lambda: nchan.pids)
        clients = StormClients(port, [(f"/sub/User{k}", ids[k]) for k in range(USERS)], BEHIND)
        took = clients.wait(120)
        peak_kib = peak.stop()
        result = {"connected_in_s": clients.connected_in, "all_live_s": took,
                  "complete": sum(1 for c in clients.counts if c >= BEHIND),
                  "over": sum(1 for c in clients.counts if c > BEHIND),
                  "idle_pss_mib": idle / 1024, "peak_above_idle_mib": (peak_kib - idle) / 1024}
        clients.close()
        return result
    finally:
        nchan.stop()


def onoff(client, binary, services, repeat):
    results = {}
    off = Tidewire(binary, services, "resume_off", TOKEN, {"TIDEWIRE_LOG": "warn"})
    on = Tidewire(binary, services, "resume_on", TOKEN, RESUME)
    try:
        servers = {"off": Server("off", off.port, lambda: [off.pid], "/events", "/broadcast", "tidewire", TOKEN),
                   "on": Server("on", on.port, lambda: [on.pid], "/events?last-event-id=", "/broadcast", "tidewire",
                                TOKEN)}
        for rate, messages in ((100, 1500), (0, 6000)):
            name = "1k x 100/s" if rate else "1k max rate"
            runs = {"off": [], "on": []}
            publishers = 16 if rate else MAX_RATE_PUBLISHERS
            for _ in range(repeat):
                for mode in ("off", "on"):
                    runs[mode].append(fanout(client, servers[mode], rate, messages, publishers=publishers))
            summary = {}
            for mode in ("off", "on"):
                run = median_run(runs[mode])
                summary[mode] = {"cpu_us_per_delivery": micros_per_delivery(run),
                                 "p99_ms": run["latency_us"]["p99"] / 1000,
                                 "deliveries_per_s": run["deliveries_per_s"], "missing": run["missing"],
                                 "duplicates": run["duplicates"]}
            summary["cpu_on_over_off"] = summary["on"]["cpu_us_per_delivery"] / summary["off"]["cpu_us_per_delivery"]
            summary["p99_on_over_off"] = summary["on"]["p99_ms"] / max(summary["off"]["p99_ms"], 1e-9)
            results[name] = summary
            print(name, json.dumps(summary), flush=True)
            print_verdict(name, onoff_failures(summary))
    finally:
        on.stop()
        off.stop()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/src/tidewire"))
    parser.add_argument("--client", default=str(ROOT / "build/release/bench/load_client/tidewire_load_client"))
    parser.add_argument("--only", default="onoff,storm,nchan")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    results = {}
    failed = []
    with Services("tidewire-bench-resume-") as services:
        if "onoff" in wanted:
            results["onoff"] = onoff(LoadClient(args.client), args.binary, services, args.repeat)
            failed += [f"{name}: {failure}" for name, summary in results["onoff"].items()
                       for failure in onoff_failures(summary)]
        if "storm" in wanted:
            results["storm tidewire"] = tidewire_storm(args.binary, services)
            print("storm tidewire", json.dumps(results["storm tidewire"]), flush=True)
            storm_failed = storm_failures(results["storm tidewire"])
            print_verdict("storm tidewire", storm_failed)
            failed += [f"storm tidewire: {failure}" for failure in storm_failed]
        if "fleet-storm" in wanted:
            results["storm fleet"] = fleet_storm(args.binary, services)
            print("storm fleet", json.dumps(results["storm fleet"]), flush=True)
            storm_failed = storm_failures(results["storm fleet"])
            print_verdict("storm fleet", storm_failed)
            failed += [f"storm fleet: {failure}" for failure in storm_failed]
        if "nchan" in wanted:
            results["storm nchan"] = nchan_storm()
            print("storm nchan", json.dumps(results["storm nchan"]), flush=True)
    print(json.dumps(results, indent=2))
    # Every scenario asked for has run: the verdicts that failed are named together, and
    # the exit status says so (nchan's figures are for comparison, not judged).
    if failed:
        print(f"\nverdicts failed: {'; '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
