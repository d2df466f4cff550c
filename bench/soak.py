#!/usr/bin/env python3
"""Soak run: steady checkpoint events through RabbitMQ, SSE clients connecting and leaving,
occasional broadcasts, for a bounded time; samples the service's resident memory and checks
at the end that every event was stored and the client counts went back to zero.

  bench/soak.py [--binary build/release/src/tidewire] [--seconds 1800] [--rate 50]
                [--clients 200]

Starts its own RabbitMQ and FerretDB (scripts/services.sh) and stops them afterwards.
Prints a table of memory samples and a verdict line; exits non-zero when something was lost
or memory kept growing after the channels filled.
"""
import argparse
import contextlib
import json
import random
import socket
import sys
import time
import urllib.request

import pika
import pymongo

from bench_support import ROOT, Services, Tidewire, checkpoint_event, health, missing_builds, status_kib

TOKEN = "soak-token"


def open_sse(port, target):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
    s.setblocking(False)
    return s


def drain(sockets):
    for s in sockets:
        with contextlib.suppress(BlockingIOError, OSError):
            while s.recv(65536):
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build/release/src/tidewire"))
    parser.add_argument("--seconds", type=int, default=1800)
    parser.add_argument("--rate", type=int, default=50, help="events per second")
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--max-growth-mib", type=int, default=32,
                        help="resident memory the run may gain after its first third (or 10%% of it, if more)")
    args = parser.parse_args()
    if missing_builds(args.binary):
        return 2

    with Services("tidewire-soak-") as services:
        return soak(args, services)


def soak(args, services):
    service = Tidewire(args.binary, services, "soak", TOKEN)
    port = service.port
    lost = False
    samples = []
    try:
        connection = pika.BlockingConnection(pika.URLParameters(services.amqp_url))
        channel = connection.channel()
        channel.exchange_declare("soak", exchange_type="fanout", durable=True)
        channel.queue_declare("soak", durable=True)
        channel.queue_bind("soak", "soak", routing_key="")

        targets = ["/events"] + [f"/request/Req{i}" for i in range(50)] + [f"/users/User{i}" for i in range(50)]
        clients = [open_sse(port, random.choice(targets)) for _ in range(args.clients)]
        published = {"intent": 0, "deposit": 0}
        started = time.monotonic()
        next_sample = started
        n = 0
        while time.monotonic() - started < args.seconds:
            tick = time.monotonic()
            for _ in range(args.rate):
                kind = "intent" if n % 2 == 0 else "deposit"
                channel.basic_publish("soak", "", checkpoint_event(kind, n), pika.BasicProperties(delivery_mode=2))
                published[kind] += 1
                n += 1
            if n % (args.rate * 10) == 0:
                body = json.dumps({"message": json.dumps({"soak_broadcast": n})}).encode()
                request = urllib.request.Request(f"http://127.0.0.1:{port}/broadcast", data=body, method="POST",
                                                 headers={"Content-Type": "application/json",
                                                          "Authorization": f"Bearer {TOKEN}"})
                urllib.request.urlopen(request, timeout=10).read()
            # A tenth of the clients leave and as many arrive, every second.
            for _ in range(max(1, args.clients // 10)):
                clients.pop(random.randrange(len(clients))).close()
                clients.append(open_sse(port, random.choice(targets)))
            drain(clients)
            if tick >= next_sample:
                samples.append((int(tick - started), status_kib(service.pid), health(port)["total"]))
                next_sample += max(10, args.seconds // 30)
            connection.process_data_events(time_limit=max(0.0, 1.0 - (time.monotonic() - tick)))
        for s in clients:
            s.close()
        connection.close()

        # Everything published is handled: wait for the queue to drain.
        deadline = time.monotonic() + 120
        store = pymongo.MongoClient(services.mongodb_url).soak.os_events
        expected = published["intent"] + published["deposit"]
        while time.monotonic() < deadline:
            stored = store.count_documents({"payload.soak_broadcast": {"$exists": False}})
            if stored >= expected:
                break
            time.sleep(1)
        deposits = store.count_documents({"payload.source": "DepositIndexer"})
        time.sleep(2)
        counts = health(port)
        print(f"{'seconds':>8} {'rss KiB':>10} {'clients':>8}")
        for at, rss, total in samples:
            print(f"{at:>8} {rss:>10} {total:>8}")
        print(f"published: {published}, stored: {stored}, deposit documents: {deposits}, "
              f"connections after: {counts}")
        lost = stored < expected or deposits != published["deposit"] or counts["total"] != 0
        # Growth after the first third (the channels fill early) is a leak or an unbounded
        # buffer when it passes the allowance.
        third = samples[len(samples) // 3][1] if samples else 0
        growth = (samples[-1][1] - third) if samples else 0
        allowance = max(args.max_growth_mib * 1024, third // 10)
        grew = growth > allowance
        print(f"rss growth after the first third: {growth} KiB (allowed: {allowance} KiB)")
        problems = (["lost events or clients left counted"] if lost else []) + (["memory kept growing"] if grew else [])
        print("soak: " + (f"FAILED ({'; '.join(problems)})" if problems else "nothing lost, memory flat"))
    finally:
        service.stop()
        print(f"service log: {service.log_path}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
