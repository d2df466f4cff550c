"""Resuming by event id, from the outside: clients that behave as a browser's EventSource
does (curl underneath) follow the three streams of a service with resume on, a fleet of
one on an event stream of its own, while events are published to its exchange; their
connections are cut at random points, the service is restarted with events published
while it is down (what its clients missed is then replayed from the stream), its store is
stopped while they come back, and it is stopped with SIGTERM. Each client must end with
exactly the items of its stream, in order, once each."""
import json
import random
import re
import signal
import subprocess
import sys
import pathlib
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from event_bodies import deposit_event, intent_event  # noqa: E402
from resuming_client import ResumingClient, wait_handled  # noqa: E402
from service_runner import Tidewire, publish, services_env, wait_until  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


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
    resume = instances.resume_settings("resume_cuts")
    service = instances.start("resume_cuts", settings=resume)
    streams = Streams(service.port)
    rng = random.Random(5)
    try:
        numbers = list(range(1, 241))
        for start in range(0, 160, 8):
            # 20 cuts at random points among the publishes.
            publish(service.amqp_url, service.name, [numbered(n) for n in numbers[start:start + 8]])
            time.sleep(rng.random() * 0.3)
            rng.choice(streams.all).cut()
        # A restart, with events published while the service is away. Every event is
        # handled first, so that the new process reads on after them: what the clients
        # missed of them is replayed from the stream, and only those published since are
        # read live.
        wait_handled(service, 160)
        instances.stop(service)
        publish(service.amqp_url, service.name, [numbered(n) for n in numbers[160:200]])
        service = instances.start("resume_cuts", settings=resume, port=service.port)
        publish(service.amqp_url, service.name, [numbered(n) for n in numbers[200:]])
        expect_exact(streams, numbers)
        assert all(client.connects >= 2 for client in streams.all)
    finally:
        streams.close()


def test_default_mode_is_unchanged_and_ids_of_nobody_are_reset(instances, readers):
    service = instances.start("resume_default", settings=instances.resume_settings("resume_default"))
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
        publish(service.amqp_url, service.name, [deposit_event("U", "tx-1")])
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


def names_in(client, pattern):
    """The names matching `pattern` (span ids, deposit hashes) in a client's items, in order."""
    return [re.search(pattern, json.dumps(item)).group(0) for _, item in client.items]


def test_a_replay_that_cannot_read_the_store_ends_without_items_until_it_can(instances, binary, env_file, tmp_path):
    """The store is stopped after a restart (nothing of the clients' is held in memory):
    the replays from the stream of /events and /request/{addr} need the store, to learn
    which events were stored from which place, so their responses end at once without
    items and without an error status; once the store is back, each client gets exactly
    what it missed. A /users/{addr} client coming back meanwhile (its deposits read back
    from the stream, whether or not its replay asks the store) gets exactly its missed
    deposits too, never a 5xx."""
    state = tmp_path / "store"
    script = ROOT / "scripts" / "services.sh"
    subprocess.run(["bash", str(script), "start", str(state), "ferretdb"], check=True, capture_output=True)
    env = tmp_path / "services.env"
    # A read of a store that is away fails after a second, not the driver's 30.
    store_url = services_env(state / "services.env")["TIDEWIRE_TEST_MONGODB_URL"] + "?serverSelectionTimeoutMS=1000"
    env.write_text(f"TIDEWIRE_TEST_AMQP_URL={services_env(env_file)['TIDEWIRE_TEST_AMQP_URL']}\n"
                   f"TIDEWIRE_TEST_MONGODB_URL={store_url}\n")
    resume = instances.resume_settings("resume_outage")
    service = Tidewire(binary, env, "resume_outage", settings=resume)
    paths = {"events": "/events", "request": "/request/Req0", "user": "/users/U"}
    # Each stream's name for its events: the span ids of Req0's intent events, the hashes of U's deposits.
    pattern = {"events": r"scale-\d+|tx-\d+", "request": r"scale-\d+", "user": r"tx-\d+"}
    first = {}
    back = {}
    try:
        first = {name: ResumingClient(f"http://127.0.0.1:{service.port}{path}") for name, path in paths.items()}
        wait_until(lambda: all(c.positions for c in first.values()), 10, "the positions")
        publish(service.amqp_url, service.name, [intent_event(0), deposit_event("U", "tx-1")])
        wait_until(lambda: len(first["events"].items) == 2 and first["request"].items and first["user"].items, 10,
                   "the first items")
        for client in first.values():
            client.close()
        publish(service.amqp_url, service.name,
                [body for n in (1, 2, 3) for body in (intent_event(3 * n), deposit_event("U", f"tx-{n + 1}"))])
        # Every event handled before the stop: the restarted process reads on after them,
        # and holds none of them.
        wait_handled(service, 8, timeout=20)
        assert service.stop() == 0
        service = Tidewire(binary, env, "resume_outage", settings=resume, port=service.port)
        subprocess.run(["bash", str(script), "stop", str(state), "ferretdb"], check=True, capture_output=True)
        back = {name: ResumingClient(f"http://127.0.0.1:{service.port}{path}", first_id=first[name].last_id)
                for name, path in paths.items()}
        # Streams (200, text/event-stream) that end cleanly without a block, not refusals or
        # error answers.
        try:
            wait_until(lambda: back["events"].ended_empty >= 2 and back["request"].ended_empty >= 2, 20,
                       "responses ended without items")
        except AssertionError as failure:
            raise AssertionError(f"{failure}; answers: { {n: c.answers for n, c in back.items()} }") from None
        assert not back["events"].items and not back["request"].items
        subprocess.run(["bash", str(script), "start", str(state), "ferretdb"], check=True, capture_output=True)
        missed = {"events": ["scale-3", "tx-2", "scale-6", "tx-3", "scale-9", "tx-4"],
                  "request": ["scale-3", "scale-6", "scale-9"], "user": ["tx-2", "tx-3", "tx-4"]}
        wait_until(lambda: all(len(back[name].items) >= len(want) for name, want in missed.items()), 30,
                   "the missed items")
        time.sleep(0.5)  # anything more would be a repeat
        for name, client in back.items():
            assert names_in(client, pattern[name]) == missed[name], name
            assert not client.resets, (name, client.resets)
            # Never a 5xx, nor any other answer than a stream, while the store was away.
            assert not client.server_errors(), (name, client.answers)
            assert all(status == 200 and kind.startswith("text/event-stream") and exit_status == 0
                       for status, kind, exit_status in client.answers), (name, client.answers)
    finally:
        for client in [*first.values(), *back.values()]:
            client.close()
        status = service.stop()
        subprocess.run(["bash", str(script), "stop", str(state)], capture_output=True)
    assert status == 0, service.log()[-3000:]


def test_sigterm_closes_resume_streams_spread_over_the_grace_with_a_retry(instances):
    service = instances.start("resume_drain", settings=instances.resume_settings("resume_drain"))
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
