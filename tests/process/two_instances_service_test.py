"""Two instances laid out for scale-out: one fanout exchange, a queue and a database of
their own each. Every event published reaches the /events clients of both. A third
instance started on the first one's queue is warned that the events would be split."""
import pytest

from event_bodies import intent_event
from service_runner import SseReader, publish, run_name, wait_until

EXCHANGE = run_name("scale_out")


@pytest.fixture(scope="module")
def pair(instances):
    """Instances a and b, each with a queue of its own on one exchange."""
    started = []
    for name in ("a", "b"):
        queue = f"{EXCHANGE}_{name}"
        # Declared and bound before anything is published, so that nothing waits on the
        # consumers' start.
        publish(instances.amqp_url(), EXCHANGE, [], queue=queue)
        started.append(instances.start(f"scale_{name}", settings={"CHECKPOINT_EVENTS_EXCHANGE": EXCHANGE,
                                                                  "SSE_NOTIFICATIONS_QUEUE": queue}))
    return started


def test_every_event_reaches_the_clients_of_both_instances(pair, readers):
    for instance in pair:
        readers.append(SseReader(f"http://127.0.0.1:{instance.port}/events"))
    wait_until(lambda: all(r.comments > 0 for r in readers), 20, "the first heartbeats")
    events = 40
    publish(pair[0].amqp_url, EXCHANGE, [intent_event(n) for n in range(events)])
    expected = [f"scale-{n}" for n in range(events)]
    for name, reader in zip("ab", readers):
        got = wait_until(lambda: {e["payload"].get("spanId") for e in reader.events()} >= set(expected) and
                         reader.events(), 30, f"every event at instance {name}")
        assert [e["payload"].get("spanId") for e in got] == expected, f"instance {name}"


def test_a_second_consumer_on_a_queue_is_warned_of(pair, instances):
    third = instances.start("scale_c", settings={"CHECKPOINT_EVENTS_EXCHANGE": EXCHANGE,
                                                 "SSE_NOTIFICATIONS_QUEUE": f"{EXCHANGE}_a"})
    warning = f"Queue {EXCHANGE}_a already has 1 other consumer(s): events will be split between them"
    wait_until(lambda: warning in third.log(), 30, "the warning of a shared queue")
    assert warning not in pair[0].log()
    assert f"{EXCHANGE}_b already has" not in pair[1].log()
