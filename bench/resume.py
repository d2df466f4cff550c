#!/usr/bin/env python3
"""Resume by event id, measured.

  bash bench/run.sh resume [--only onoff,storm,fleet-storm,nchan] [--repeat N]

onoff: /events fan-out of one instance of a fleet (`TIDEWIRE_EVENT_STREAM`: resume reads
       the stream) with resume off, and on with every client in resume mode
       (`?last-event-id=`), at 1k clients x 100 msg/s and at the highest rate: server CPU
       per delivery and p99 latency (the median of `--repeat` alternating runs).
storm: 1,000 clients on /users/{addr} over 1,000 addresses, each 100 deposits behind, all
       reconnecting within a second to an instance just started (nothing held in memory:
       every replay is read back from the stream, 100,000 messages): time until every
       client has its 100 items, the reads of the stream, the service's peak memory above
       its idle level, and POST /broadcast's p99 meanwhile; beside nginx+nchan resuming
       1,000 subscribers 100 messages behind by Last-Event-ID from its buffer, with the
       same client.
fleet-storm: three instances behind the kit's nginx (`least_conn`); one is stopped and its
       1,000 clients, each 100 deposits behind, come back through nginx and land on the
       other two: the same figures, memory for each of the two, and what each keeps of
       the deposits it sent (`kept_mib`). `POST /broadcast` is probed from a process of its
       own, so that the storm client's reading does not hold the probe up.

After each figure a verdict line: `ok`, or `FAILED:` and what failed (a delivery missing
or repeated with resume off or on; in the storm, a client without exactly its items, a
resume reset or unable to read the stream, a client still waiting after 120 s). Every
scenario runs whatever the verdicts before it; the exit status is 1 when any failed.
"""
import argparse
import contextlib
import hashlib
import hmac
import http.client
import json
import multiprocessing
import pathlib
import re
import selectors
import socket
import sys
import tempfile
import threading
import time
import urllib.request

import pika
import pymongo

from bench_support import ROOT, Services, Tidewire, free_port, pss_kib
from nchan import Nchan
from run import MAX_RATE_PUBLISHERS, TOKEN, LoadClient, Server, fanout, median_run, micros_per_delivery

sys.path.insert(0, str(ROOT / "tests/support"))
from nginx_site import fleet_site_for_test, run_nginx  # noqa: E402

USERS = 1000
BEHIND = 100
RESUME = {"TIDEWIRE_RESUME_RETENTION_SECONDS": "3600", "TIDEWIRE_LOG": "warn"}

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
    """An id as the service writes them, sealed with the fleet's key (read from its store)."""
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


def probe_broadcasts(port, token, stopped, latencies):
    """POST /broadcast every 20 ms until `stopped` is set; the latencies go to `latencies`."""
    body = json.dumps({"message": "probe"}).encode()
    measured = []
    while not stopped.is_set():
        request = urllib.request.Request(f"http://127.0.0.1:{port}/broadcast", data=body, method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Authorization": f"Bearer {token}"})
        started = time.monotonic()
        with urllib.request.urlopen(request, timeout=30) as reply:
            reply.read()
        measured.append(time.monotonic() - started)
        time.sleep(0.02)
    latencies.put(measured)


class Prober:
    """POST /broadcast every 20 ms; the latencies while it runs. In a process of its own:
    in the storm's, the storm client's reading would hold it up (one interpreter lock) and
    its figures would be the client's, not the service's."""

    def __init__(self, port, token):
        self.stopped = multiprocessing.Event()
        self.latencies = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=probe_broadcasts,
                                               args=(port, token, self.stopped, self.latencies), daemon=True)
        self.process.start()

    def stop(self):
        self.stopped.set()
        ordered = sorted(self.latencies.get(timeout=40))
        self.process.join(10)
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


def onoff_failures(summary):
    """What went wrong in one on/off comparison: any delivery missing or repeated."""
    return [f"{mode}: {summary[mode]['missing']} missing, {summary[mode]['duplicates']} repeated"
            for mode in ("off", "on") if summary[mode]["missing"] or summary[mode]["duplicates"]]


def storm_failures(result):
    """What went wrong in the storm: a client without exactly its items, a resume that was
    reset or could not read the stream, or clients still waiting at the end of the time."""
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


def measure_storm(services, admins, port, requests):
    """The storm of `requests` on `port` (an instance, or a proxy in front of `services`),
    with each instance's memory above idle, the reads of the stream and the broadcasts'
    latency (posted to the first instance) meanwhile."""
    idle = [pss_kib([service.pid]) for service in services]
    peaks = [PeakPss(lambda service=service: [service.pid]) for service in services]
    prober = Prober(services[0].port, TOKEN)
    time.sleep(1)
    clients = StormClients(port, requests, BEHIND)
    took = clients.wait(120)
    broadcasts = prober.stop()
    peak_kib = [peak.stop() for peak in peaks]
    resumes = {}
    for admin in admins:
        for outcome, count in scrape(admin, "tidewire_resume_requests_total").items():
            resumes[outcome] = resumes.get(outcome, 0) + count
    result = {"connected_in_s": clients.connected_in, "all_live_s": took,
              "complete": sum(1 for c in clients.counts if c >= BEHIND),
              "over": sum(1 for c in clients.counts if c > BEHIND),
              "resumes": resumes,
              "stream_reads": sum(scrape(admin, "tidewire_resume_stream_reads_total").get("", 0) for admin in admins),
              "kept_mib": [scrape(admin, "tidewire_resume_kept_bytes").get("", 0) / 2**20 for admin in admins],
              "idle_pss_mib": [kib / 1024 for kib in idle],
              "peak_above_idle_mib": [(peak - base) / 1024 for peak, base in zip(peak_kib, idle)],
              "broadcast": broadcasts}
    clients.close()
    return result


def deposit_event(user, n):
    """A deposit-indexer event of `user`, the n-th of the storm."""
    return json.dumps({
        "event_payload_publishing_source": "DepositIndexer", "span_id": "dep", "started_at_ms": 1, "ended_at_ms": 2,
        "name": "Deposit sighted", "is_trace_terminating": False,
        "attributes": {"external_chain_tx_hash": f"tx-{n}", "external_chain_id": 1,
                       "done_by": "deposit-tracker-service", "employee_id": 2, "zephyx_user_pubkey": user,
                       "zephyx_mint": "Mint", "external_chain_deposit_address": "0xd", "external_mint_address": "0xm",
                       "amount": "5"}})


def fleet_settings(stream, admin):
    return dict(RESUME, TIDEWIRE_ADMIN_LISTEN=admin, TIDEWIRE_EVENT_STREAM=stream)


def fill_stream(services, exchange, stream, admins):
    """Publishes 100 deposits of each of the 1,000 users, interleaved, to `exchange`, waits
    until every instance (by its admin listener) has handled the last, and gives each
    message's offset in the stream, the fleet's resume key and its first epoch."""
    connection = pika.BlockingConnection(pika.URLParameters(services.amqp_url))
    channel = connection.channel()
    total = USERS * BEHIND
    for n in range(total):
        channel.basic_publish(exchange, "", deposit_event(f"User{n % USERS}", n).encode())
    # Closed while the instances read: an idle connection misses its heartbeats.
    connection.close()
    deadline = time.monotonic() + 600
    while (any(scrape(admin, "tidewire_event_stream_offset").get("", -1) < total - 1 for admin in admins)
           and time.monotonic() < deadline):
        time.sleep(2)
    connection = pika.BlockingConnection(pika.URLParameters(services.amqp_url))
    channel = connection.channel()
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
    fleet = pymongo.MongoClient(services.mongodb_url)[exchange]["os_events_fleet"]
    key = fleet.find_one({"_id": "resume-key"})
    epoch = next(d["name"] for d in fleet.find({"kind": "epoch"}) if d["previous"] == "")
    return offsets, key, epoch


def storm_requests(offsets, key, epoch):
    """User k's first deposit is message k: its client comes back standing just before it."""
    return [(f"/users/User{k}", tidewire_id(key["tag"], key["secret"], "d", f"User{k}",
                                           offsets[k - 1] + 1 if k else 0, int(epoch, 16)))
            for k in range(USERS)]


def delete_stream(services, stream):
    with contextlib.suppress(Exception):
        connection = pika.BlockingConnection(pika.URLParameters(services.amqp_url))
        connection.channel().queue_delete(stream)
        connection.close()


def restart_storm(binary, services):
    """The storm on one instance started again (nothing held in memory): every replay is
    read back from the stream, shared by the clients asking at once."""
    admin = f"127.0.0.1:{free_port()}"
    stream = f"storm_stream_{int(time.time())}"
    settings = fleet_settings(stream, admin)
    service = Tidewire(binary, services, "storm", TOKEN, settings)
    try:
        offsets, key, epoch = fill_stream(services, "storm", stream, [admin])
        service.stop()
        service = Tidewire(binary, services, "storm", TOKEN, settings)
        time.sleep(1)
        return measure_storm([service], [admin], service.port, storm_requests(offsets, key, epoch))
    finally:
        service.stop()
        delete_stream(services, stream)


def fleet_storm(binary, services):
    """Three instances behind the kit's nginx; the third is stopped, and its clients come
    back through nginx to the other two, each replaying from memory what its channels hold
    and the request notifications and deposits it kept, and from the stream the rest."""
    stream = f"fleet_storm_stream_{int(time.time())}"
    admins = [f"127.0.0.1:{free_port()}" for _ in range(3)]
    instances = []
    nginx = None
    try:
        # One exchange and database, a log each.
        for index, admin in enumerate(admins):
            instances.append(Tidewire(binary, services, f"fleet_storm_{index}", TOKEN,
                                      dict(fleet_settings(stream, admin), CHECKPOINT_EVENTS_EXCHANGE="fleet_storm",
                                           MONGODB_DATABASE="fleet_storm", TIDEWIRE_LOG="info")))
        work = pathlib.Path(tempfile.mkdtemp(prefix="tidewire-bench-nginx-"))
        ports = [instance.port for instance in instances]
        nginx_port, nginx = run_nginx(work, None, worker_connections=4096,
                                      site_of_port=lambda port: fleet_site_for_test(ports, port, work,
                                                                                    streams_per_client=4096))
        offsets, key, epoch = fill_stream(services, "fleet_storm", stream, admins)
        instances[2].stop()
        time.sleep(1)
        return measure_storm(instances[:2], admins[:2], nginx_port, storm_requests(offsets, key, epoch))
    finally:
        if nginx is not None:
            nginx.terminate()
            nginx.wait(10)
        for instance in instances:
            instance.stop()
        delete_stream(services, stream)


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
    streams = [f"resume_off_stream_{int(time.time())}", f"resume_on_stream_{int(time.time())}"]
    off = Tidewire(binary, services, "resume_off", TOKEN, {"TIDEWIRE_LOG": "warn", "TIDEWIRE_EVENT_STREAM": streams[0]})
    on = Tidewire(binary, services, "resume_on", TOKEN, dict(RESUME, TIDEWIRE_EVENT_STREAM=streams[1]))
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
        for stream in streams:
            delete_stream(services, stream)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/src/tidewire"))
    parser.add_argument("--client", default=str(ROOT / "build/release/bench/load_client/tidewire_load_client"))
    parser.add_argument("--only", default="onoff,storm,fleet-storm,nchan")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the services' folder and the logs")
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    results = {}
    failed = []
    with Services("tidewire-bench-resume-", keep=args.keep) as services:
        if "onoff" in wanted:
            results["onoff"] = onoff(LoadClient(args.client), args.binary, services, args.repeat)
            failed += [f"{name}: {failure}" for name, summary in results["onoff"].items()
                       for failure in onoff_failures(summary)]
        for name, storm in (("storm", restart_storm), ("fleet-storm", fleet_storm)):
            if name in wanted:
                results[name] = storm(args.binary, services)
                print(name, json.dumps(results[name]), flush=True)
                storm_failed = storm_failures(results[name])
                print_verdict(name, storm_failed)
                failed += [f"{name}: {failure}" for failure in storm_failed]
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
