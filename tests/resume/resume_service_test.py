"""Resuming by event id, from the outside: clients that behave as a browser's EventSource
does (curl underneath) follow the three streams of a service with resume on while events
are published through RabbitMQ; their connections are cut at random points, the service
is restarted with events published while it is down, its store is stopped while they come
back, and it is stopped with SIGTERM. Each client must end with exactly the items of its
stream, in order, once each."""
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import pathlib
import time

import pymongo
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from event_bodies import deposit_event, intent_event  # noqa: E402
from resuming_client import ResumingClient, kept_numbers, wait_handled  # noqa: E402
from service_runner import Tidewire, broadcast, publish, services_env, wait_until  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
RESUME = {"TIDEWIRE_RESUME_RETENTION_SECONDS": "3600"}


def identity(payload):
    return json.dumps(payload, sort_keys=True)


class Streams:
    """One resuming client on each stream: all events, one request account, one user."""

    def __init__(self, port):
        base = f"http://127.0.0.1:{port}"
        self.events = ResumingClient(f"{base}/events")
        self.request = ResumingClient(f"{base}/request/Req0")
        self.user = ResumingClient(f"{base}/users/U")
        self.all = [self.events, self.request, self.user]
        wait_until(lambda: all(c.positions for c in self.all), 20, "the first positions")

    def close(self):
        for client in self.all:
            client.close()


def numbered(n):
    """Event n: an intent event for Req{n % 3} when n is even, a deposit of user U when odd."""
    return intent_event(n) if n % 2 == 0 else deposit_event("U", f"tx-{n}")


def expect_exact(streams, numbers):
    """Each client got exactly the items of its stream for events `numbers`, in order."""
    want_request = [f"scale-{n}" for n in numbers if n % 2 == 0 and n % 3 == 0]
    want_user = [f"tx-{n}" for n in numbers if n % 2 == 1]

    def request_spans():
        return [payload["span_id"] for _, payload in streams.request.items]

    def user_hashes():
        return [payload["external_chain_deposit_tx_hash"] for _, payload in streams.user.items]

    wait_until(lambda: len(request_spans()) >= len(want_request) and len(user_hashes()) >= len(want_user)
               and len(streams.events.items) >= len(numbers), 60, "every item")
    time.sleep(0.5)  # anything more would be a repeat
    assert request_spans() == want_request
    assert user_hashes() == want_user
    seen = [identity(payload) for _, payload in streams.events.items]
    assert len(seen) == len(numbers) and len(set(seen)) == len(numbers)
    for client in streams.all:
        assert all(event_id for event_id, _ in client.items), "an item without an id"
        assert client.ids_increase(), [i for i, _ in client.items]
        assert not client.resets and not client.notices
        # Across the cuts and the restart: answered with a stream or not at all, never a 5xx.
        assert not client.server_errors(), client.answers


def test_every_stream_resumes_exactly_across_cuts_and_a_restart(instances):
    service = instances.start("resume_cuts", settings=RESUME)
    streams = Streams(service.port)
    rng = random.Random(5)
    try:
        numbers = list(range(1, 241))
        for start in range(0, 160, 8):
            # 20 cuts at random points among the publishes.
            publish(service.amqp_url, service.name, [numbered(n) for n in numbers[start:start + 8]],
                    queue=service.name)
            time.sleep(rng.random() * 0.3)
            rng.choice(streams.all).cut()
        # A restart, with events published while the service is away. Every delivery is
        # handled first: one still in hand at the stop would come again after it and be
        # sent again, as a repeated event or deposit is.
        wait_handled(service, 160)
        instances.stop(service)
        publish(service.amqp_url, service.name, [numbered(n) for n in numbers[160:200]], queue=service.name)
        service = instances.start("resume_cuts", settings=RESUME, port=service.port)
        publish(service.amqp_url, service.name, [numbered(n) for n in numbers[200:]], queue=service.name)
        expect_exact(streams, numbers)
        assert all(client.connects >= 2 for client in streams.all)
    finally:
        streams.close()


def test_default_mode_is_unchanged_and_ids_of_nobody_are_reset(instances, readers):
    service = instances.start("resume_default", settings=RESUME)
    plain = subprocess.Popen(["curl", "-sN", "--max-time", "6", f"http://127.0.0.1:{service.port}/users/U"],
                             stdout=subprocess.PIPE)
    forged = ResumingClient(f"http://127.0.0.1:{service.port}/users/U", first_id="abc-d1-1-000000000000")
    other_stream = None
    try:
        wait_until(lambda: forged.resets, 10, "the reset")
        # An id of another stream is nobody's on this one.
        other_stream = ResumingClient(f"http://127.0.0.1:{service.port}/users/V", first_id=forged.last_id)
        wait_until(lambda: other_stream.resets, 10, "the other stream's reset")
        time.sleep(0.3)
        publish(service.amqp_url, service.name, [deposit_event("U", "tx-1")], queue=service.name)
        wait_until(lambda: forged.items, 10, "the live item after the reset")
        body = plain.communicate(timeout=10)[0].decode()
        assert forged.resets == ["unknown"] and other_stream.resets == ["unknown"]
        assert forged.items[0][0] is not None
        # Without an id the bytes are as they always were: no id, event or retry field.
        assert body.startswith(": heartbeat\n\ndata: {")
        assert "\nid:" not in body and "event:" not in body and "retry:" not in body
    finally:
        forged.close()
        if other_stream:
            other_stream.close()


def test_a_replay_that_cannot_read_the_store_ends_without_items_until_it_can(binary, env_file, tmp_path):
    """The store is stopped after a restart (nothing of the client's is held in memory):
    the client's responses end at once without items and without an error status, and it
    gets exactly what it missed once the store is back."""
    state = tmp_path / "store"
    script = ROOT / "scripts" / "services.sh"
    subprocess.run(["bash", str(script), "start", str(state), "ferretdb"], check=True, capture_output=True)
    env = tmp_path / "services.env"
    # A read of a store that is away fails after a second, not the driver's 30.
    store_url = services_env(state / "services.env")["TIDEWIRE_TEST_MONGODB_URL"] + "?serverSelectionTimeoutMS=1000"
    env.write_text(f"TIDEWIRE_TEST_AMQP_URL={services_env(env_file)['TIDEWIRE_TEST_AMQP_URL']}\n"
                   f"TIDEWIRE_TEST_MONGODB_URL={store_url}\n")
    service = Tidewire(binary, env, "resume_outage", settings=RESUME)
    client = None
    try:
        client = ResumingClient(f"http://127.0.0.1:{service.port}/users/U")
        wait_until(lambda: client.positions, 10, "the position")
        publish(service.amqp_url, service.name, [deposit_event("U", "tx-1")], queue=service.name)
        wait_until(lambda: client.items, 10, "the first item")
        client.close()
        publish(service.amqp_url, service.name, [deposit_event("U", f"tx-{n}") for n in (2, 3, 4)],
                queue=service.name)
        # Every delivery handled before the stop: its deposit and its event are kept, and its
        # acknowledgement is asked for, which the stop still sends. One left unacknowledged
        # would come again after the restart, and its deposit be sent again, as a repeated
        # deposit is.
        log = pymongo.MongoClient(store_url)[service.env["MONGODB_DATABASE"]]["os_events_resume"]
        wait_until(lambda: len(kept_numbers(log, "d")) == 4 and len(kept_numbers(log, "e")) == 4, 10,
                   "the kept items")
        assert service.stop() == 0
        service = Tidewire(binary, env, "resume_outage", settings=RESUME, port=service.port)
        subprocess.run(["bash", str(script), "stop", str(state), "ferretdb"], check=True, capture_output=True)
        back = ResumingClient(f"http://127.0.0.1:{service.port}/users/U", first_id=client.last_id)
        # Streams (200, text/event-stream) that end cleanly without a block, not refusals or
        # error answers.
        try:
            wait_until(lambda: back.ended_empty >= 2, 20, "responses ended without items")
        except AssertionError as failure:
            raise AssertionError(f"{failure}; answers: {back.answers}") from None
        assert not back.items and not back.resets
        subprocess.run(["bash", str(script), "start", str(state), "ferretdb"], check=True, capture_output=True)
        wait_until(lambda: len(back.items) >= 3, 30, "the missed items")
        time.sleep(0.5)  # anything more would be a repeat
        assert [p["external_chain_deposit_tx_hash"] for _, p in back.items] == ["tx-2", "tx-3", "tx-4"]
        assert not back.resets
        # Never a 5xx, nor any other answer than a stream, while the store was away.
        assert not back.server_errors(), back.answers
        assert all(status == 200 and kind.startswith("text/event-stream") and exit_status == 0
                   for status, kind, exit_status in back.answers), back.answers
        back.close()
    finally:
        if client:
            client.close()
        status = service.stop()
        subprocess.run(["bash", str(script), "stop", str(state)], capture_output=True)
    assert status == 0, service.log()[-3000:]


def test_sigterm_closes_resume_streams_spread_over_the_grace_with_a_retry(instances):
    service = instances.start("resume_drain", settings=RESUME)
    clients = [ResumingClient(f"http://127.0.0.1:{service.port}/users/U{i}", retry_seconds=30) for i in range(12)]
    plain = subprocess.Popen(["curl", "-sN", "--max-time", "60", f"http://127.0.0.1:{service.port}/users/U"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: all(c.positions for c in clients), 20, "the positions")
        started = time.monotonic()
        service.process.send_signal(signal.SIGTERM)
        wait_until(lambda: all(c.told_retry_ms for c in clients), 40, "every resume stream's retry")
        ended = time.monotonic() - started
        # Each was told to come back after 2 to 5 s, and not all at once.
        retries = [c.told_retry_ms[0] for c in clients]
        assert all(2000 <= r <= 5000 for r in retries) and len(set(retries)) > 1
        assert ended > 3, "every stream closed at once"
        # A stream without ids keeps the server's stop: it is still open meanwhile.
        assert plain.poll() is None
        assert service.process.wait(timeout=40) == 0
    finally:
        for c in clients:
            c.close()
        plain.kill()
        instances.running.remove(service)
