#!/usr/bin/env python3
"""The benchmark suite: Tidewire and nginx+nchan side by side on this machine, driven by the
same SSE load client (bench/load_client), and a table of the figures and their ratios.

  bench/run.py [--binary build/release/src/tidewire] [--client build/release/bench/load_client/tidewire_load_client]
               [--only fanout,idle,keyed,ingestion,scale,fleet-fanout,fleet-ingestion] [--json results.json] [--admin]

`fleet-fanout` (not in the default set) compares fleet mode on and off, one instance each,
in ten alternating runs; `fleet-ingestion` (neither) their ingestion of each event class,
in pairs of runs on fresh instances (three pairs at least), judged by the median of the
pairs' ratios.

Starts its own RabbitMQ and FerretDB (scripts/services.sh) and nginx (own prefix and
configuration on a free loopback port) and stops them afterwards. Every scenario is bounded
in time (under a minute each).
"""
import argparse
import contextlib
import json
import pathlib
import subprocess
import sys
import threading
import time
import urllib.request

import pymongo

from bench_support import ROOT, Services, Tidewire, free_port, pss_kib, status_kib
from nchan import Nchan

TOKEN = "bench-token"
# At most this many connections per client process (20,000 open files per process here).
CLIENTS_PER_PROCESS = 10_000
# Publishers of the highest-rate runs. Each keeps one broadcast in flight, and Tidewire
# answers a broadcast only once it is stored: with 16, the store's round trip, not the
# server, set Tidewire's highest rate (about half of what it sustains with 64); nchan,
# with nothing to store, is held by its own CPU either way.
MAX_RATE_PUBLISHERS = 64
# What only the publishing client process is given.
PUBLISHER_OPTIONS = ("publish", "publish_path", "publish_format", "token", "publishers", "pad", "amqp_url",
                     "exchange", "event_class", "run_id", "rate", "settle")


class Scraper:
    """Reads the admin listener's /metrics every second while the service runs, as
    Prometheus would."""

    def __init__(self, address, process):
        def scrape():
            while process.poll() is None:
                with contextlib.suppress(OSError):
                    with urllib.request.urlopen(f"http://{address}/metrics", timeout=5) as reply:
                        reply.read()
                time.sleep(1)
        threading.Thread(target=scrape, daemon=True).start()


def merge_histograms(results):
    buckets = {}
    for result in results:
        for lower, count in result.pop("histogram"):
            buckets[lower] = buckets.get(lower, 0) + count
    return sorted(buckets.items())


def percentile(histogram, fraction):
    total = sum(count for _, count in histogram)
    if total == 0:
        return 0
    wanted = fraction * total
    seen = 0
    for lower, count in histogram:
        seen += count
        if seen >= wanted:
            return lower
    return histogram[-1][0]


class LoadClient:
    def __init__(self, binary):
        self.binary = str(binary)

    def start(self, port, server_pids, clients, **options):
        """Starts the client processes (clients split over several when many); returns them,
        the publishing one first. With a publisher and several processes, the others connect
        first and only receive, expecting the same messages."""
        shares = max(1, -(-clients // CLIENTS_PER_PROCESS))
        sizes = [clients // shares + (1 if index < clients % shares else 0) for index in range(shares)]

        firsts = [sum(sizes[:index]) for index in range(shares)]

        def launch(index, process_options):
            arguments = [self.binary, "--port", str(port), "--clients", str(sizes[index]),
                         "--first-client", str(firsts[index])]
            for pid in server_pids:
                arguments += ["--server-pid", str(pid)]
            for name, value in process_options.items():
                arguments += ["--" + name.replace("_", "-"), str(value)]
            return subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        publishing = options.get("publish", "none") != "none" and options.get("messages", 0) > 0
        if not publishing:
            return [launch(index, options) for index in range(shares)]
        receiving = {name: value for name, value in options.items() if name not in PUBLISHER_OPTIONS}
        # A receiver's wait for its messages starts at once: it covers the publishing too.
        rate = options.get("rate", 0)
        receiving["drain_timeout"] = options.get("drain_timeout", 15) + (
            options["messages"] / rate if rate else 120)
        receivers = [launch(index, receiving) for index in range(1, shares)]
        self.wait_ready(receivers)
        return [launch(0, options)] + receivers

    @staticmethod
    def wait_ready(processes, timeout=120):
        for process in processes:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                line = process.stderr.readline()
                if not line:
                    raise RuntimeError("load client ended before it was ready")
                if line.startswith("ready"):
                    break

    @staticmethod
    def finish(processes):
        results = []
        for process in processes:
            out, err = process.communicate(timeout=300)
            if process.returncode != 0:
                raise RuntimeError(f"load client failed: {err.strip()}")
            results.append(json.loads(out.strip().splitlines()[-1]))
        histogram = merge_histograms(results)
        merged = dict(results[0])
        for key in ("clients", "connected", "failed", "dropped", "expected", "deliveries", "missing",
                    "duplicates", "misrouted", "lag_notices", "other_data", "client_cpu_s"):
            merged[key] = sum(result[key] for result in results)
        merged["heartbeats"] = {
            "min_per_client": min(r["heartbeats"]["min_per_client"] for r in results),
            "max_gap_ms": max(r["heartbeats"]["max_gap_ms"] for r in results),
            "clients_without": sum(r["heartbeats"]["clients_without"] for r in results)}
        # The publishing process's window is the run's.
        merged["deliveries_per_s"] = merged["deliveries"] / max(results[0]["elapsed_s"], 1e-9)
        merged["latency_us"] = {"p50": percentile(histogram, 0.5), "p90": percentile(histogram, 0.9),
                                "p99": percentile(histogram, 0.99),
                                "max": max(r["latency_us"]["max"] for r in results)}
        return merged

    def run(self, port, server_pids, clients, **options):
        processes = self.start(port, server_pids, clients, **options)
        return self.finish(processes)


class Server:
    """What a scenario needs of a server under test."""

    def __init__(self, name, port, pids, sse_path, publish_path, publish_format, token=""):
        self.name, self.port, self.pids = name, port, pids
        self.sse_path, self.publish_path, self.publish_format, self.token = (
            sse_path, publish_path, publish_format, token)

    def publish_options(self):
        options = {"publish": "http", "publish_path": self.publish_path, "publish_format": self.publish_format}
        if self.token:
            options["token"] = self.token
        return options


def fanout(client, server, rate, messages, publishers=4, clients=1000):
    return client.run(server.port, server.pids(), clients, path=server.sse_path, messages=messages, rate=rate,
                      publishers=publishers, max_connecting=512, **server.publish_options())


class PeakSampler:
    """Samples the servers' memory (PSS) every half second while a run goes and keeps the
    highest, with what the service's channels held then (read from its /metrics, when the
    admin listener is on)."""

    def __init__(self, pids, metrics_address=None):
        self.pids, self.metrics_address = pids, metrics_address
        self.peak_kib, self.channel_bytes = 0, 0
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _channel_bytes(self):
        if not self.metrics_address:
            return 0
        with contextlib.suppress(OSError):
            with urllib.request.urlopen(f"http://{self.metrics_address}/metrics", timeout=5) as reply:
                return sum(float(line.split()[-1]) for line in reply.read().decode().splitlines()
                           if line.startswith("tidewire_channel_bytes{"))
        return 0

    def _sample(self):
        while self.running:
            pss = pss_kib(self.pids())
            if pss > self.peak_kib:
                self.peak_kib, self.channel_bytes = pss, self._channel_bytes()
            time.sleep(0.5)

    def stop(self):
        self.running = False
        self.thread.join()


def idle(client, server, clients, hold):
    before = pss_kib(server.pids())
    processes = client.start(server.port, server.pids(), clients, path=server.sse_path, hold=hold,
                             settle=0.5, max_connecting=512)
    client.wait_ready(processes)
    time.sleep(3)
    after = pss_kib(server.pids())
    result = client.finish(processes)
    result["memory_kib_per_connection"] = (after - before) / max(1, result["connected"])
    result["pss_before_kib"], result["pss_after_kib"] = before, after
    return result


def keyed(client, tidewire, clients, keys, messages, rate, path="/request/{key}", event_class="intent"):
    """Keyed clients (request notifications by default; `/users/{key}` with deposit events)."""
    return client.run(tidewire.port, [tidewire.pid], clients, path=path, keys=keys,
                      messages=messages, rate=rate, publish="amqp", amqp_url=tidewire.amqp_url,
                      exchange=tidewire.exchange, event_class=event_class, run_id=f"k{time.monotonic_ns()}",
                      seq_key="started_at_ms", ts_key="ended_at_ms", max_connecting=512, drain_timeout=20)


def ingestion(client, tidewire, event_class, messages, run_id=""):
    """Events published as fast as the broker takes them; the rate is what one /events client
    receives, from the first publish to the last delivery."""
    # Intent events reach /events as their notification, the others as their attributes.
    seq_key, ts_key = ("startedAtMs", "endedAtMs") if event_class == "intent" else ("benchSeq", "benchSentUs")
    return client.run(tidewire.port, [tidewire.pid], 1, path="/events", messages=messages, rate=0,
                      publish="amqp", amqp_url=tidewire.amqp_url, exchange=tidewire.exchange,
                      event_class=event_class, seq_key=seq_key, ts_key=ts_key, drain_timeout=60,
                      run_id=run_id or "bench")


CLASS_FILTERS = {"intent": {"payload.request_account_address": {"$exists": True}},
                 "deposit": {"payload.source": "DepositIndexer"},
                 "program": {"payload.source": "ZephyxProgramIndexer"}}


def store_insert_rate(mongodb_url, database, event_class, count):
    """The store's own rate for sequential single-document inserts of the very documents the
    service stored for this event class, under fresh ids, into a collection with the
    service's indexes."""
    client = pymongo.MongoClient(mongodb_url)
    documents = list(client[database].os_events.find(CLASS_FILTERS[event_class], {"_id": 0}).limit(count))
    collection = client.bench_store_rate.os_events
    collection.drop()
    collection.create_index("event_created_at_ms")
    collection.create_index("event_message_id", unique=True)
    start = time.monotonic()
    for n, document in enumerate(documents):
        document["event_message_id"] = f"{n:064x}"
        collection.insert_one(document)
    return len(documents) / (time.monotonic() - start)


def micros_per_delivery(result):
    return 1e6 * result["server_cpu_s"] / max(1, result["deliveries"])


def median_run(results):
    """The run whose server CPU per delivery is the median of the runs."""
    return sorted(results, key=micros_per_delivery)[len(results) // 2]


def ratio(ours, theirs):
    return ours / theirs if theirs else float("inf")


class Table:
    def __init__(self):
        self.rows = []

    def add(self, scenario, metric, ours, theirs=None, target=None, met=None, unit=""):
        self.rows.append((scenario, metric, ours, theirs, target, met, unit))

    def missed(self):
        """The rows whose target was not met, as "scenario: metric"."""
        return [f"{scenario}: {metric}" for scenario, metric, _, _, _, met, _ in self.rows if met is False]

    def print(self):
        def cell(value):
            if value is None:
                return "-"
            if isinstance(value, float):
                return f"{value:,.3g}" if abs(value) < 100 else f"{value:,.0f}"
            return str(value)
        header = ("scenario", "metric", "tidewire", "nchan", "ratio", "target", "met")
        lines = [header]
        for scenario, metric, ours, theirs, target, met, unit in self.rows:
            shown_ratio = cell(ratio(ours, theirs)) if isinstance(theirs, (int, float)) and theirs is not None else "-"
            lines.append((scenario, metric + (f" ({unit})" if unit else ""), cell(ours), cell(theirs),
                          shown_ratio, target or "-", "-" if met is None else ("yes" if met else "NO")))
        widths = [max(len(str(line[i])) for line in lines) for i in range(len(header))]
        for n, line in enumerate(lines):
            print("  ".join(str(value).ljust(widths[i]) for i, value in enumerate(line)))
            if n == 0:
                print("  ".join("-" * width for width in widths))


def fanout_rows(table, name, ours, theirs, cpu_target=None, p99_target=None, rate_target=None):
    table.add(name, "deliveries/s", ours["deliveries_per_s"], theirs["deliveries_per_s"],
              f">= {rate_target}x" if rate_target else None,
              ours["deliveries_per_s"] >= rate_target * theirs["deliveries_per_s"] if rate_target else None)
    ours_cpu, theirs_cpu = micros_per_delivery(ours), micros_per_delivery(theirs)
    table.add(name, "server CPU per delivery", ours_cpu, theirs_cpu,
              f"<= {cpu_target}x" if cpu_target else None,
              ours_cpu <= cpu_target * theirs_cpu if cpu_target else None, "µs")
    table.add(name, "client CPU", ours["client_cpu_s"], theirs["client_cpu_s"], unit="s")
    for percent in ("p50", "p99"):
        target = p99_target if percent == "p99" else None
        table.add(name, f"latency {percent}", ours["latency_us"][percent] / 1000, theirs["latency_us"][percent] / 1000,
                  f"<= {target}x" if target else None,
                  ours["latency_us"][percent] <= target * theirs["latency_us"][percent] if target else None, "ms")
    table.add(name, "missing + duplicates", ours["missing"] + ours["duplicates"],
              theirs["missing"] + theirs["duplicates"], "0", ours["missing"] + ours["duplicates"] == 0)
    table.add(name, "lag notices", ours["lag_notices"], theirs["lag_notices"])


def fleet_fanout(client, table, raw, services, args):
    """Fleet mode on against off, on one instance each: 1,000 /events clients at 100
    broadcasts/s and at the highest rate, the runs alternating between the two (ten of each
    by default), the median run of each counting. In fleet mode a broadcast goes to the
    stream and comes back through the consumer before it is sent."""
    classic = Tidewire(args.binary, services, "bench_classic", TOKEN, {"TIDEWIRE_LOG": "warn"})
    fleet = Tidewire(args.binary, services, "bench_fleet", TOKEN,
                     {"TIDEWIRE_LOG": "warn", "TIDEWIRE_EVENT_STREAM": "bench_fleet_stream"})
    try:
        servers = {
            "classic": Server("classic", classic.port, lambda: [classic.pid], "/events", "/broadcast", "tidewire",
                              TOKEN),
            "fleet": Server("fleet", fleet.port, lambda: [fleet.pid], "/events", "/broadcast", "tidewire", TOKEN),
        }
        for rate, messages in ((100, 1000), (0, 4000)):
            name = f"fleet on/off 1k x {rate}/s" if rate else "fleet on/off 1k max rate"
            runs = {"fleet": [], "classic": []}
            publishers = 16 if rate else MAX_RATE_PUBLISHERS
            for _ in range(max(args.repeat, 10)):
                for which in ("fleet", "classic"):
                    runs[which].append(fanout(client, servers[which], rate, messages, publishers=publishers))
            raw[name] = runs
            on, off = median_run(runs["fleet"]), median_run(runs["classic"])
            on_cpu, off_cpu = micros_per_delivery(on), micros_per_delivery(off)
            table.add(name, "server CPU per delivery (on / off)", on_cpu, off_cpu, "<= 1.1x", on_cpu <= 1.1 * off_cpu,
                      "µs")
            # p99 of each run, compared as medians over the alternating runs.
            p99 = {w: sorted(r["latency_us"]["p99"] for r in runs[w])[len(runs[w]) // 2] / 1000 for w in runs}
            table.add(name, "latency p99, median of runs (on / off)", p99["fleet"], p99["classic"], "<= 1.2x",
                      p99["fleet"] <= 1.2 * p99["classic"], "ms")
            table.add(name, "deliveries/s (on / off)", on["deliveries_per_s"], off["deliveries_per_s"])
            table.add(name, "missing + duplicates (on / off)", on["missing"] + on["duplicates"],
                      off["missing"] + off["duplicates"], "0", on["missing"] + on["duplicates"] == 0)
    finally:
        fleet.stop()
        classic.stop()


def fleet_ingestion(client, table, raw, services, args):
    """Events from the exchange as fast as the broker takes them, on fresh instances: read
    through the stream against the classic queue, in pairs of runs one after the other
    (which goes first alternates). The store slows as its collections grow over the runs,
    so that the runs of one side are not alike: what is judged is the median of the pairs'
    ratios, each pair's two runs made on collections of about one size; the median run of
    each side is shown beside it."""
    classic = Tidewire(args.binary, services, "bench_ingest_classic", TOKEN, {"TIDEWIRE_LOG": "warn"})
    fleet = Tidewire(args.binary, services, "bench_ingest_fleet", TOKEN,
                     {"TIDEWIRE_LOG": "warn", "TIDEWIRE_EVENT_STREAM": "bench_ingest_stream"})
    try:
        for event_class in ("intent", "deposit", "program"):
            name = f"fleet on/off ingestion {event_class}"
            runs = {"fleet": [], "classic": []}
            for attempt in range(max(args.repeat, 3)):
                pair = (("fleet", fleet), ("classic", classic))
                for which, instance in pair if attempt % 2 == 0 else reversed(pair):
                    runs[which].append(ingestion(client, instance, event_class, 3000, f"fleet-r{attempt}-"))
            raw[name] = runs
            on, off = (sorted(runs[w], key=lambda r: r["deliveries_per_s"])[len(runs[w]) // 2]
                       for w in ("fleet", "classic"))
            ratios = sorted(f["deliveries_per_s"] / max(c["deliveries_per_s"], 1e-9)
                            for f, c in zip(runs["fleet"], runs["classic"]))
            missing = sum(r["missing"] for w in runs for r in runs[w])
            table.add(name, "events/s, median run (on / off)", on["deliveries_per_s"], off["deliveries_per_s"])
            table.add(name, "events/s on / off, median of the pairs", ratios[len(ratios) // 2], 1.0, ">= 0.9x",
                      ratios[len(ratios) // 2] >= 0.9 and missing == 0)
    finally:
        fleet.stop()
        classic.stop()


SCALE_CLIENTS = 19_000


def scale_fanout(client, table, raw, tidewire, ours, theirs):
    """Production scale: 19,000 /events clients at 20 and 10 messages/s and as fast as the
    publishers get answers, and memory while 20/s flow."""
    # 20/s first, on the fresh servers, for the memory it takes above the idle service.
    for rate, messages in ((20, 400), (10, 300)):
        name = f"fan-out 19k x {rate}/s"
        sampler = PeakSampler(ours.pids, tidewire.admin_address) if rate == 20 else None
        before_kib = pss_kib(ours.pids())
        a = fanout(client, ours, rate, messages, clients=SCALE_CLIENTS)
        if sampler:
            sampler.stop()
            channel_kib = sampler.channel_bytes / 1024
            per_connection = (sampler.peak_kib - before_kib - channel_kib) / max(1, a["connected"])
            a["memory"] = {"before_kib": before_kib, "peak_kib": sampler.peak_kib, "channel_kib": channel_kib,
                           "kib_per_connection": per_connection}
        b = fanout(client, theirs, rate, messages, clients=SCALE_CLIENTS)
        raw[name] = {"tidewire": a, "nchan": b}
        fanout_rows(table, name, a, b, cpu_target=0.6, p99_target=0.5)
        if sampler:
            table.add(name, "memory per connection above the channel's items", per_connection,
                      target="< 8 KiB" + ("" if tidewire.admin_address else " (no --admin: items not subtracted)"),
                      met=per_connection < 8, unit="KiB")
    name = "fan-out 19k max rate"
    a = fanout(client, ours, 0, 600, clients=SCALE_CLIENTS, publishers=MAX_RATE_PUBLISHERS)
    b = fanout(client, theirs, 0, 600, clients=SCALE_CLIENTS, publishers=MAX_RATE_PUBLISHERS)
    raw[name] = {"tidewire": a, "nchan": b}
    fanout_rows(table, name, a, b)


def scale_keyed(client, table, raw, tidewire):
    """19,000 keyed clients over 19,000 keys at 200 events/s, for request notifications
    (intent-engine events) and for deposits (deposit-indexer events), each against one client
    on one key at the same rate."""
    for kind, path, event_class in (("request", "/request/{key}", "intent"), ("users", "/users/{key}", "deposit")):
        spread = keyed(client, tidewire, SCALE_CLIENTS, SCALE_CLIENTS, 3000, 200, path, event_class)
        alone = keyed(client, tidewire, 1, 1, 3000, 200, path, event_class)
        name = f"keyed {kind} 19k"
        raw[name] = {"19000 over 19000 keys": spread, "1 on 1 key": alone}
        per_event = {k: 1e6 * r["server_cpu_s"] / max(1, r["published"]) for k, r in raw[name].items()}
        table.add(f"{name}/19k keys x 200/s", "server CPU per event", per_event["19000 over 19000 keys"], unit="µs")
        table.add(f"keyed {kind} 1/1 key x 200/s", "server CPU per event", per_event["1 on 1 key"], unit="µs")
        table.add(name, "19k over 19k keys / 1 client", ratio(per_event["19000 over 19000 keys"],
                  per_event["1 on 1 key"]), target="<= 2",
                  met=per_event["19000 over 19000 keys"] <= 2 * per_event["1 on 1 key"])
        table.add(f"{name}/19k keys x 200/s", "latency p99", spread["latency_us"]["p99"] / 1000, target="< 20 ms",
                  met=spread["latency_us"]["p99"] < 20_000, unit="ms")
        table.add(name, "missing + duplicates + misrouted",
                  sum(r["missing"] + r["duplicates"] + r["misrouted"] for r in raw[name].values()),
                  target="0", met=all(r["missing"] + r["duplicates"] + r["misrouted"] == 0
                                      for r in raw[name].values()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/src/tidewire"))
    parser.add_argument("--client", default=str(ROOT / "build/release/bench/load_client/tidewire_load_client"))
    parser.add_argument("--only", default="fanout,idle,keyed,ingestion,scale")
    parser.add_argument("--json", help="write every raw result to this file")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each fan-out and ingestion scenario")
    parser.add_argument("--fleet", action="store_true",
                        help="run the service in fleet mode (TIDEWIRE_EVENT_STREAM): events and broadcasts go "
                             "through the stream")
    parser.add_argument("--admin", action="store_true",
                        help="turn the admin listener on and scrape /metrics every second meanwhile")
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    client = LoadClient(args.client)
    table = Table()
    raw = {}

    with Services("tidewire-bench-") as services:
        def start_servers():
            settings = {"TIDEWIRE_LOG": "warn"}
            if args.fleet:
                settings["TIDEWIRE_EVENT_STREAM"] = "bench_stream"
            if args.admin:
                settings["TIDEWIRE_ADMIN_LISTEN"] = f"127.0.0.1:{free_port()}"
            tidewire = Tidewire(args.binary, services, "bench", TOKEN, settings)
            tidewire.admin_address = settings.get("TIDEWIRE_ADMIN_LISTEN")
            if args.admin:
                Scraper(settings["TIDEWIRE_ADMIN_LISTEN"], tidewire.process)
            nchan = Nchan()
            ours = Server("tidewire", tidewire.port, lambda: [tidewire.pid], "/events", "/broadcast", "tidewire", TOKEN)
            theirs = Server("nchan", nchan.port, lambda: nchan.pids, "/sub", "/pub", "raw")
            return tidewire, nchan, ours, theirs

        if "idle" in wanted:
            # Fresh servers for each size: memory freed by one run would flatter the next.
            for clients, hold in ((10_000, 20), (19_000, 35)):
                tidewire, nchan, ours, theirs = start_servers()
                try:
                    name = f"idle {clients // 1000}k"
                    a, b = idle(client, ours, clients, hold), idle(client, theirs, clients, hold)
                finally:
                    nchan.stop()
                    tidewire.stop()
                raw[name] = {"tidewire": a, "nchan": b}
                table.add(name, "connected", a["connected"], b["connected"], str(clients), a["connected"] == clients)
                table.add(name, "memory per connection", a["memory_kib_per_connection"],
                          b["memory_kib_per_connection"], "<= 4 KiB", a["memory_kib_per_connection"] <= 4, "KiB")
                on_time = a["heartbeats"]["clients_without"] == 0 and (
                    hold < 31 or (a["heartbeats"]["min_per_client"] >= 2 and a["heartbeats"]["max_gap_ms"] <= 31_000))
                table.add(name, "heartbeat max gap", a["heartbeats"]["max_gap_ms"] / 1000,
                          b["heartbeats"]["max_gap_ms"] / 1000, "on time", on_time, "s")

        if "fleet-fanout" in wanted:
            fleet_fanout(client, table, raw, services, args)
        if "fleet-ingestion" in wanted:
            fleet_ingestion(client, table, raw, services, args)

        tidewire, nchan, ours, theirs = start_servers()
        try:
            if "fanout" in wanted:
                for rate, messages, targets in ((100, 1500, {"cpu_target": 0.7, "p99_target": 1.0}),
                                                (300, 3000, {"p99_target": 0.3}),
                                                (0, 6000, {"p99_target": 0.2, "rate_target": 3})):
                    name = f"fan-out 1k x {rate}/s" if rate else "fan-out 1k max rate"
                    # Runs alternate between the servers; the median run of each counts.
                    runs = {"tidewire": [], "nchan": []}
                    publishers = 16 if rate else MAX_RATE_PUBLISHERS
                    for _ in range(args.repeat):
                        runs["tidewire"].append(fanout(client, ours, rate, messages, publishers=publishers))
                        runs["nchan"].append(fanout(client, theirs, rate, messages, publishers=publishers))
                    a, b = median_run(runs["tidewire"]), median_run(runs["nchan"])
                    raw[name] = runs
                    fanout_rows(table, name, a, b, **targets)
            if "keyed" in wanted:
                spread = keyed(client, tidewire, 5000, 1000, 1500, 100)
                one_key = keyed(client, tidewire, 5000, 1, 1500, 100)
                few = keyed(client, tidewire, 5, 1, 1500, 100)
                raw["keyed"] = {"5000 over 1000 keys": spread, "5000 on one key": one_key, "5 on one key": few}
                per_item = {k: 1e6 * r["server_cpu_s"] / max(1, r["published"]) for k, r in raw["keyed"].items()}
                table.add("keyed 5k/1k keys", "server CPU per item", per_item["5000 over 1000 keys"],
                          unit="µs")
                table.add("keyed 5k/1 key", "server CPU per item", per_item["5000 on one key"], unit="µs")
                table.add("keyed 5/1 key", "server CPU per item", per_item["5 on one key"], unit="µs")
                table.add("keyed", "5k over 1k keys / 5 streams", ratio(per_item["5000 over 1000 keys"],
                          per_item["5 on one key"]), target="~1 (matches only)",
                          met=per_item["5000 over 1000 keys"] <= 1.5 * per_item["5 on one key"])
                table.add("keyed 5k/1k keys", "latency p50 / p99",
                          f'{spread["latency_us"]["p50"] / 1000:.2f} / {spread["latency_us"]["p99"] / 1000:.2f} ms')
                table.add("keyed", "missing + duplicates + misrouted",
                          sum(r["missing"] + r["duplicates"] + r["misrouted"] for r in raw["keyed"].values()),
                          target="0", met=all(r["missing"] + r["duplicates"] + r["misrouted"] == 0
                                              for r in raw["keyed"].values()))
            if "ingestion" in wanted:
                for event_class in ("intent", "deposit", "program"):
                    # The store's pace drifts from run to run: the service's runs alternate with
                    # the store's own, and the medians count.
                    runs, store_rates = [], []
                    for attempt in range(args.repeat):
                        runs.append(ingestion(client, tidewire, event_class, 3000, f"r{attempt}-"))
                        store_rates.append(store_insert_rate(services.mongodb_url, tidewire.exchange, event_class, 3000))
                    result = sorted(runs, key=lambda r: r["deliveries_per_s"])[len(runs) // 2]
                    store_rate = sorted(store_rates)[len(store_rates) // 2]
                    result["store_insert_rate"] = store_rate
                    raw[f"ingestion {event_class}"] = {"runs": runs, "store_rates": store_rates}
                    table.add(f"ingestion {event_class}", "events/s vs store's sequential inserts",
                              f'{result["deliveries_per_s"]:.0f} / {store_rate:.0f} '
                              f'({result["deliveries_per_s"] / store_rate:.0%})',
                              target=">= 90%", met=result["deliveries_per_s"] >= 0.9 * store_rate
                              and result["missing"] == 0)
            raw["tidewire rss kib at end"] = status_kib(tidewire.pid)
        finally:
            nchan.stop()
            tidewire.stop()

        if wanted & {"scale", "scale-fanout", "scale-keyed"}:
            # Fresh servers: memory kept from the runs before would hide what 19,000 clients cost.
            tidewire, nchan, ours, theirs = start_servers()
            try:
                if wanted & {"scale", "scale-fanout"}:
                    scale_fanout(client, table, raw, tidewire, ours, theirs)
                if wanted & {"scale", "scale-keyed"}:
                    scale_keyed(client, table, raw, tidewire)
            finally:
                nchan.stop()
                tidewire.stop()
    print()
    table.print()
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(raw, indent=1))
    missed = table.missed()
    if missed:
        print(f"\ntargets missed: {', '.join(missed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
