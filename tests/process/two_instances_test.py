#!/usr/bin/env python3
"""Two instances laid out for scale-out: one fanout exchange, a queue and a database of
their own each. Every event published reaches the /events clients of both. A third
instance started on the first one's queue is warned that the events would be split.

usage: two_instances_test.py TIDEWIRE_BINARY SERVICES_ENV_FILE
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from service_runner import SseReader, Tidewire, publish, stop_all, wait_until  # noqa: E402


def intent_event(n):
    return json.dumps({
        "span_id": f"scale-{n}", "parent_span_id": None, "started_at_ms": n, "ended_at_ms": n, "error": None,
        "is_trace_terminating": False, "event_payload_publishing_source": "IntentEngine", "name": "Swap Requested",
        "attributes": {"request_account_address": f"Req{n % 3}", "intent": "Swap", "done_by": "orbit-api-service",
                       "employee_id": 1, "zephyx_tx_hash": None, "external_chain_tx_hash": None,
                       "external_chain_id": 8453}})


def main():
    binary, env_file = sys.argv[1], sys.argv[2]
    exchange = f"scale_out_{os.getpid()}"
    instances, readers = [], []
    try:
        for name in ("a", "b"):
            # Declared and bound before anything is published, so that nothing waits on the
            # consumers' start.
            publish(Tidewire.amqp_url_of(env_file), exchange, [], queue=f"{exchange}_{name}")
            instances.append(Tidewire(binary, env_file, f"scale_{name}",
                                      settings={"CHECKPOINT_EVENTS_EXCHANGE": exchange,
                                                "SSE_NOTIFICATIONS_QUEUE": f"{exchange}_{name}"}))
        for instance in instances:
            readers.append(SseReader(f"http://127.0.0.1:{instance.port}/events"))
        wait_until(lambda: all(r.comments > 0 for r in readers), 20, "the first heartbeats")

        events = 40
        publish(instances[0].amqp_url, exchange, [intent_event(n) for n in range(events)])
        expected = {f"scale-{n}" for n in range(events)}
        for name, reader in zip("ab", readers):
            got = wait_until(lambda: {e["payload"].get("spanId") for e in reader.events()} >= expected and
                             reader.events(), 30, f"every event at instance {name}")
            span_ids = [e["payload"].get("spanId") for e in got]
            assert len(span_ids) == events, f"instance {name} got {len(span_ids)} items: {span_ids}"
        print(f"both instances delivered all {events} events")

        # A second consumer on instance a's queue would take a share of its events.
        third = Tidewire(binary, env_file, "scale_c",
                         settings={"CHECKPOINT_EVENTS_EXCHANGE": exchange, "SSE_NOTIFICATIONS_QUEUE": f"{exchange}_a"})
        instances.append(third)
        warning = f"Queue {exchange}_a already has 1 other consumer(s): events will be split between them"
        wait_until(lambda: warning in third.log(), 30, "the warning of a shared queue")
        assert warning not in instances[0].log() and f"{exchange}_b already has" not in instances[1].log()
        print("a shared queue is warned of")
        return 0
    finally:
        stop_all(readers, instances)


if __name__ == "__main__":
    sys.exit(main())
