#!/usr/bin/env python3
"""The admin listener of a running service: /metrics is valid for Prometheus (promtool
check metrics) and its counters follow what the run did; /ready says 200 with the broker
and the store up, 503 naming the broker when it cannot be reached; the status page and an
unknown path; and TIDEWIRE_LOG_FORMAT=json writes one JSON object per line.

usage: admin_listener_test.py TIDEWIRE_BINARY SERVICES_ENV_FILE
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service_runner import (SseReader, Tidewire, broadcast, free_port, http_get, publish, stop_all,  # noqa: E402
                            wait_until)
from two_instances_test import intent_event  # noqa: E402


def samples(text):
    """{(name, frozenset of label pairs): value} of the text format."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
        assert match, f"not a sample line: {line!r}"
        labels = frozenset(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="([^"]*)"', match.group(2) or ""))
        out[(match.group(1), labels)] = float(match.group(3))
    return out


def value(metrics, name, **labels):
    return metrics.get((name, frozenset(labels.items())))


def main():
    binary, env_file = sys.argv[1], sys.argv[2]
    admin_port = free_port()
    name = f"admin_{os.getpid()}"
    instances, readers = [], []
    try:
        service = Tidewire(binary, env_file, name, settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{admin_port}"})
        instances.append(service)
        admin = f"http://127.0.0.1:{admin_port}"
        assert f"Admin listener: http://127.0.0.1:{admin_port}/" in service.log(), service.log()
        status, body = wait_until(lambda: (lambda a: a if a[0] == 200 else None)(http_get(f"{admin}/ready")), 20,
                                  "readiness with the broker and the store up")
        assert json.loads(body)["missing"] == [], body

        reader = SseReader(f"http://127.0.0.1:{service.port}/events")
        readers.append(reader)
        wait_until(lambda: reader.comments > 0, 10, "the first heartbeat")
        publish(service.amqp_url, name, [intent_event(n) for n in range(5)] + [b"not json"])
        assert broadcast(service.port, service.token, "hello")["success"] is True
        try:
            broadcast(service.port, "wrong-token", "refused")
            raise AssertionError("a wrong token was taken")
        except Exception as error:  # urllib's HTTPError: 401
            assert getattr(error, "code", None) == 401, error
        wait_until(lambda: len(reader.events()) == 6, 20, "five events and the broadcast at the client")

        status, text = http_get(f"{admin}/metrics")
        assert status == 200
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
        assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
        metrics = samples(text)
        expectations = [
            (("tidewire_consumer_deliveries_total", {"class": "intent_engine", "outcome": "stored"}), 5),
            (("tidewire_consumer_deliveries_total", {"class": "unparsed", "outcome": "parse_failure"}), 1),
            (("tidewire_broadcast_requests_total", {"status": "200"}), 1),
            (("tidewire_broadcast_requests_total", {"status": "401"}), 1),
            (("tidewire_sse_connections", {"stream": "all_events"}), 1),
            (("tidewire_sse_items_written_total", {"stream": "all_events"}), 6),
            (("tidewire_channel_items", {"channel": "all_events"}), 6),
            (("tidewire_store_write_seconds_count", {}), 6),
            (("tidewire_build_info", {"version": re.search(r'version="([^"]+)"', text).group(1)}), 1),
        ]
        for (metric, labels), expected in expectations:
            assert value(metrics, metric, **labels) == expected, (metric, labels, value(metrics, metric, **labels))
        assert value(metrics, "process_resident_memory_bytes") > 1e6
        assert value(metrics, "process_open_fds") > 5
        print(f"/metrics: promtool accepts {len(metrics)} samples and the counters follow the run")

        status, page = http_get(f"{admin}/")
        assert status == 200 and "<title>Tidewire status</title>" in page
        assert http_get(f"{admin}/health")[0] == 404

        # No broker, and the log in JSON.
        lonely = Tidewire(binary, env_file, f"{name}_lonely",
                          settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}",
                                    "CHECKPOINT_EVENTS_AMQP_URL": "amqp://guest:guest@127.0.0.1:1/%2f",
                                    "TIDEWIRE_LOG_FORMAT": "json"})
        instances.append(lonely)
        lonely_admin = f"http://127.0.0.1:{lonely.env['TIDEWIRE_ADMIN_LISTEN'].split(':')[1]}"
        status, body = wait_until(
            lambda: (lambda a: a if a[0] == 503 and "store" not in json.loads(a[1])["missing"] else None)(
                http_get(f"{lonely_admin}/ready")), 20, "readiness without a broker")
        assert json.loads(body)["missing"] == ["broker"] and json.loads(body)["ready"] is False, body
        lonely.stop()
        lines = lonely.log().splitlines()
        assert lines, "no log"
        for line in lines:
            record = json.loads(line)
            assert list(record) == ["timestamp", "level", "target", "message"], record
        assert any(json.loads(line)["message"].startswith("SSE Server running on PORT: ") for line in lines)
        print("/ready answers 503 naming the broker; the JSON log has one object per line")
        return 0
    finally:
        stop_all(readers, instances)


if __name__ == "__main__":
    sys.exit(main())
