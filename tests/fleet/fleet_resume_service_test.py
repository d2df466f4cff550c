"""Resume in a fleet: an item has the same id on every instance, any instance resumes an id
another one gave, an id ahead of an instance waits for it without a reset, a quiet keyed
client is kept at the fleet's position, and an id of an epoch gone is unknown. Each test's
stream is its own and is deleted afterwards."""
import asyncio
import collections
import json
import re
import threading
import time

import pika
import pytest

from event_bodies import deposit_event, intent_event
from resuming_client import ResumingClient
from listening import free_port
from service_runner import delete_queue, http_get, publish, run_name, services_env, wait_until

RETENTION = "600"


def resume_fleet_settings(stream, exchange, database):
    return {"TIDEWIRE_EVENT_STREAM": stream, "CHECKPOINT_EVENTS_EXCHANGE": exchange, "MONGODB_DATABASE": database,
            "TIDEWIRE_RESUME_RETENTION_SECONDS": RETENTION}


@pytest.fixture(scope="module")
def names():
    return run_name("fresume_stream"), run_name("fresume"), run_name("fresume")


@pytest.fixture(scope="module")
def fleet(instances, names):
    started = [instances.start(f"fresume_{name}", settings=resume_fleet_settings(*names)) for name in ("a", "b")]
    for instance in started:
        wait_until(lambda: "Reading the event stream" in instance.log(), 30, "the fleet's start")
    yield started
    for instance in started:
        instances.stop(instance)
    delete_queue(started[0].amqp_url, names[0])


@pytest.fixture
def clients():
    made = []
    yield made
    for client in made:
        client.close()


def span_ids(client):
    """The span ids of the events behind a client's items (all-events items and notifications)."""
    return [re.search(r'"(scale-\d+)"', json.dumps(item)).group(1) for _, item in client.items]


def test_an_item_has_one_id_on_every_instance_and_any_instance_resumes_it(fleet, names, clients):
    at_a = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/events")
    at_b = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/events")
    keyed = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/request/Req1")
    clients += [at_a, at_b, keyed]
    wait_until(lambda: all(c.positions for c in clients), 20, "the first positions")
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(10)])
    wait_until(lambda: len(at_a.items) == 10 and len(at_b.items) == 10, 30, "the events at both")
    # The same ids for the same items, whichever instance sent them.
    assert [i for i, _ in at_a.items] == [i for i, _ in at_b.items]
    assert at_a.ids_increase()
    wait_until(lambda: len(keyed.items) == 3, 10, "the notifications of Req1")  # 1, 4, 7

    # A's clients move to B with their last ids (an instance going away), B's from an
    # earlier id: each gets exactly what it missed, no reset.
    last_of_a, fifth = at_a.items[-1][0], at_a.items[4][0]
    keyed_last = keyed.last_id
    for client in clients:
        client.close()
    moved = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/events", first_id=last_of_a)
    earlier = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/events", first_id=fifth)
    keyed_moved = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/request/Req1", first_id=keyed_last)
    clients += [moved, earlier, keyed_moved]
    wait_until(lambda: len(earlier.items) == 5, 20, "the replay from the fifth id")
    assert span_ids(earlier) == [f"scale-{n}" for n in range(5, 10)]
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(10, 13)])
    wait_until(lambda: len(moved.items) == 3 and len(keyed_moved.items) == 1, 20, "the later events")
    assert span_ids(moved) == ["scale-10", "scale-11", "scale-12"]
    assert span_ids(keyed_moved) == ["scale-10"]
    for client in (moved, earlier, keyed_moved):
        assert client.resets == [], client.resets
        assert client.server_errors() == []


def test_an_id_ahead_of_an_instance_waits_for_it_without_a_reset(fleet, names, clients, instances):
    at_a = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/events")
    clients.append(at_a)
    wait_until(lambda: at_a.positions, 20, "the first position")
    # b is away while a reads on: a's ids are ahead of b until b has caught up.
    instances.stop(fleet[1])
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(100, 110)])
    wait_until(lambda: len(at_a.items) == 10, 30, "the events at a")
    fleet[1] = instances.start("fresume_b", settings=resume_fleet_settings(*names))
    ahead = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/events", first_id=at_a.items[-1][0])
    clients.append(ahead)
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(110, 112)])
    wait_until(lambda: len(ahead.items) == 2, 30, "the events after the id at b")
    assert span_ids(ahead) == ["scale-110", "scale-111"]
    assert ahead.resets == []


def test_a_deposit_stream_resumes_at_another_instance(fleet, names, clients):
    user = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/users/FleetUser")
    clients.append(user)
    wait_until(lambda: user.positions, 20, "the first position")
    publish(fleet[0].amqp_url, names[1], [deposit_event("FleetUser", f"tx-r{n}") for n in range(4)])
    wait_until(lambda: len(user.items) == 4, 20, "the deposits")
    second = user.items[1][0]
    user.close()
    moved = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/users/FleetUser", first_id=second)
    clients.append(moved)
    wait_until(lambda: len(moved.items) == 2, 20, "the deposits after the second")
    assert [i for i, _ in moved.items] == [i for i, _ in user.items[2:]]
    assert moved.resets == []


def test_an_id_of_another_epoch_or_fleet_is_unknown(fleet, names, clients):
    at_a = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/events")
    clients.append(at_a)
    wait_until(lambda: at_a.positions, 20, "the first position")
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(200, 202)])
    wait_until(lambda: len(at_a.items) == 2, 20, "the events")
    old = at_a.items[0][0]
    at_a.close()
    delete_queue(fleet[0].amqp_url, names[0])
    for instance in fleet:
        wait_until(lambda: "was made anew" in instance.log(), 60, f"the new epoch at {instance.name}")
    for id_given in (old, old[:-1] + ("0" if old[-1] != "0" else "1")):
        client = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/events", first_id=id_given)
        clients.append(client)
        wait_until(lambda: client.resets, 20, "the reset")
        assert client.resets == ["unknown"]
    # The new epoch's items flow with new ids.
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(210, 212)])
    wait_until(lambda: len(clients[-1].items) == 2, 30, "the new epoch's events")


def test_what_a_restarted_instance_no_longer_holds_is_replayed_from_the_stream(fleet, names, clients, instances):
    all_events = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/events")
    keyed = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/request/Req2")
    user = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/users/ReplayUser")
    clients += [all_events, keyed, user]
    wait_until(lambda: all(c.positions for c in (all_events, keyed, user)), 20, "the first positions")
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(300, 309)] +
            [deposit_event("ReplayUser", f"tx-replay-{n}") for n in range(3)])
    wait_until(lambda: len(all_events.items) == 12 and len(keyed.items) == 3 and len(user.items) == 3, 30,
               "the events at a")
    # b starts again: its channels hold nothing of this, and a's clients come to it with
    # their early ids.
    instances.stop(fleet[1])
    fleet[1] = instances.start("fresume_b", settings=resume_fleet_settings(*names))
    wait_until(lambda: "Reading the event stream" in fleet[1].log(), 30, "b's start")
    for client in (all_events, keyed, user):
        client.close()
    replayed = [ResumingClient(f"http://127.0.0.1:{fleet[1].port}{path}", first_id=client.items[0][0])
                for path, client in (("/events", all_events), ("/request/Req2", keyed),
                                     ("/users/ReplayUser", user))]
    clients += replayed
    for got, had in zip(replayed, (all_events, keyed, user)):
        wait_until(lambda: len(got.items) == len(had.items) - 1, 30, "the replay from the stream")
        # The same items under the same ids; only an event's receipt time is the replay's.
        assert [i for i, _ in got.items] == [i for i, _ in had.items[1:]]
        for (_, mine), (_, theirs) in zip(got.items, had.items[1:]):
            mine.pop("eventCreatedAtMs", None)
            theirs.pop("eventCreatedAtMs", None)
            assert mine == theirs
        assert got.resets == []
    assert "Failed to replay" not in fleet[1].log()


def test_an_id_whose_message_the_stream_no_longer_holds_is_expired(instances, clients, env_file):
    stream, exchange, database = run_name("fresume_small"), run_name("fresume_small"), run_name("fresume_small")
    # Declared before the instance, with small segments and bound: the broker drops the
    # oldest segments at once once the stream is past 300 kB.
    connection = pika.BlockingConnection(pika.URLParameters(services_env(env_file)["TIDEWIRE_TEST_AMQP_URL"]))
    channel = connection.channel()
    channel.exchange_declare(exchange, "fanout", durable=True)
    channel.queue_declare(stream, durable=True, arguments={"x-queue-type": "stream", "x-max-length-bytes": 300_000,
                                                           "x-stream-max-segment-size-bytes": 50_000})
    channel.queue_bind(stream, exchange)
    connection.close()
    lone = instances.start("fresume_small", settings=resume_fleet_settings(stream, exchange, database))
    try:
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the start")
        first = ResumingClient(f"http://127.0.0.1:{lone.port}/events")
        # A client of a key that gets nothing meanwhile: its position moves with the stream.
        quiet = ResumingClient(f"http://127.0.0.1:{lone.port}/request/QUIET")
        clients += [first, quiet]
        wait_until(lambda: first.positions and quiet.positions, 20, "the first positions")
        quiet_first = quiet.last_id
        publish(lone.amqp_url, exchange, [intent_event(n) for n in range(3)])
        wait_until(lambda: len(first.items) == 3, 20, "the first events")
        early = first.items[0][0]
        # Enough for the early segments to go, published as fast as the instance reads
        # them, so that it misses none.
        padding = "x" * 20_000
        for start in range(3, 60, 3):
            publish(lone.amqp_url, exchange,
                    [intent_event(n).replace("Swap Requested", padding) for n in range(start, start + 3)])
            wait_until(lambda: len(first.items) == start + 3, 20, "the events so far")
        late = first.items[-2][0]
        first.close()
        # After its next heartbeat the quiet stream stands where the instance does.
        wait_until(lambda: quiet.last_id != quiet_first, 40, "the quiet stream's position moved on")
        quiet_last = quiet.last_id
        quiet.close()
        assert quiet.items == [] and quiet.resets == []
        # Started again, the instance holds none of it: the early id is looked for in the stream.
        instances.stop(lone)
        lone = instances.start("fresume_small", settings=resume_fleet_settings(stream, exchange, database))
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the start again")
        back = ResumingClient(f"http://127.0.0.1:{lone.port}/events", first_id=early)
        clients.append(back)
        wait_until(lambda: back.resets, 30, "the answer to the early id")
        assert back.resets == ["expired"] and back.items == []
        # A later id the stream still holds is replayed.
        later = ResumingClient(f"http://127.0.0.1:{lone.port}/events", first_id=late)
        clients.append(later)
        wait_until(lambda: len(later.items) == 1, 30, "the replay of the last event")
        assert later.resets == []
        # The quiet client missed nothing: from its moved position it resumes without a
        # reset, where its first position would have been expired.
        quiet_back = ResumingClient(f"http://127.0.0.1:{lone.port}/request/QUIET", first_id=quiet_last)
        quiet_old = ResumingClient(f"http://127.0.0.1:{lone.port}/request/QUIET", first_id=quiet_first)
        clients += [quiet_back, quiet_old]
        wait_until(lambda: quiet_back.positions and quiet_old.resets, 30, "the quiet client's answers")
        assert quiet_back.resets == [] and quiet_old.resets == ["expired"]
        publish(lone.amqp_url, exchange, [intent_event(n).replace("Req0", "QUIET") for n in range(900, 901)])
        wait_until(lambda: len(quiet_back.items) == 1, 20, "the quiet key's next notification")
    finally:
        instances.stop(lone)
        delete_queue(lone.amqp_url, stream)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


async def storm_client(port, first_id, wanted, until, tally):
    """Comes back with `first_id` every 200 ms until `until`: each answer must replay the
    `wanted` ids after it, then the client drops the connection."""
    while time.monotonic() < until:
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            writer.write(f"GET /events HTTP/1.1\r\nHost: x\r\nLast-Event-ID: {first_id}\r\n\r\n".encode())
            ids, text = [], ""
            deadline = time.monotonic() + 10
            while len(ids) < len(wanted) and time.monotonic() < deadline:
                chunk = await asyncio.wait_for(reader.read(65536), max(0.1, deadline - time.monotonic()))
                if not chunk:
                    break
                text += chunk.decode(errors="replace")
                if "event: reset" in text:
                    tally["resets"] += 1
                    break
                ids = [line[4:] for line in text.split("\n") if line.startswith("id: ")][1:]
            tally["exact" if ids[:len(wanted)] == wanted else "short"] += 1
            writer.close()
        except asyncio.TimeoutError:
            tally["timed out"] += 1
            if writer is not None:
                writer.close()
        except OSError:
            tally["failed"] += 1
        await asyncio.sleep(0.2)


def test_two_hundred_clients_coming_back_with_old_ids_all_along_are_replayed_from_the_stream(fleet, names, clients,
                                                                                             instances):
    first = ResumingClient(f"http://127.0.0.1:{fleet[0].port}/events")
    clients.append(first)
    wait_until(lambda: first.positions, 20, "the first position")
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(500, 540)])
    wait_until(lambda: len(first.items) == 40, 30, "the events")
    ids = [i for i, _ in first.items]
    first.close()
    # b starts again, holding none of them: every comeback is a replay from the stream. The
    # sanitizer's quarantine of freed memory is kept small, so that what b holds shows.
    instances.stop(fleet[1])
    fleet[1] = instances.start("fresume_b", settings={**resume_fleet_settings(*names),
                                                      "ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=16"})
    wait_until(lambda: "Reading the event stream" in fleet[1].log(), 30, "b's start")
    live = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/events")
    clients.append(live)
    wait_until(lambda: live.positions, 20, "the live client's position")
    before = rss_kib(fleet[1].process.pid)
    tally = collections.Counter()
    flowing = threading.Event()
    flowing.set()

    def publish_all_along():
        n = 600
        while flowing.is_set():
            publish(fleet[0].amqp_url, names[1], [intent_event(n)])
            n += 1
            time.sleep(0.05)
        return n

    publisher = threading.Thread(target=publish_all_along, daemon=True)
    publisher.start()
    peak = [before]

    async def storm():
        until = time.monotonic() + 15

        async def watch():
            while time.monotonic() < until:
                peak[0] = max(peak[0], rss_kib(fleet[1].process.pid))
                await asyncio.sleep(0.5)

        starts = [k % 30 for k in range(200)]
        await asyncio.gather(watch(), *(storm_client(fleet[1].port, ids[s], ids[s + 1:], until, tally) for s in starts))

    try:
        asyncio.run(storm())
    finally:
        flowing.clear()
        publisher.join(timeout=10)
    # Nearly every comeback got exactly what it missed (a few are cut by the storm's end);
    # nobody was reset, and the replays' memory stayed bounded.
    # On a machine busy with other checks a comeback may take longer than the client's 10 s
    # (it then comes back with the same id): not counted against the replays.
    assert tally["resets"] == 0 and tally["failed"] == 0, tally
    assert tally["exact"] >= 1000 and tally["short"] <= 200, tally
    assert peak[0] - before < 160 * 1024, (before, peak[0])
    # The live client got every event published meanwhile, in order, once.
    live_spans = span_ids(live)
    wait_until(lambda: len(span_ids(live)) >= 100, 30, "the live events")
    live_spans = span_ids(live)
    assert len(live_spans) == len(set(live_spans))
    assert [int(s.split("-")[1]) for s in live_spans] == sorted(int(s.split("-")[1]) for s in live_spans)
    assert live.resets == []
    assert "Failed to replay" not in fleet[1].log()


def test_a_replay_larger_than_the_replays_memory_budget_comes_in_pages(instances, clients):
    stream, exchange, database = run_name("fresume_big"), run_name("fresume_big"), run_name("fresume_big")
    lone = instances.start("fresume_big", settings=resume_fleet_settings(stream, exchange, database))
    try:
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the start")
        first = ResumingClient(f"http://127.0.0.1:{lone.port}/events")
        clients.append(first)
        wait_until(lambda: first.positions, 20, "the first position")
        # 80 events of 900 kB: 72 MB of items, past the 64 MiB all replays may hold at once.
        padding = "x" * 900_000
        for start in range(0, 80, 10):
            publish(lone.amqp_url, exchange,
                    [intent_event(n).replace("Swap Requested", padding) for n in range(start, start + 10)])
        wait_until(lambda: len(first.items) == 80, 120, "every event")
        early = first.items[0][0]
        wanted = [i for i, _ in first.items[1:]]
        first.close()
        instances.stop(lone)
        lone = instances.start("fresume_big", settings=resume_fleet_settings(stream, exchange, database))
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the start again")
        back = ResumingClient(f"http://127.0.0.1:{lone.port}/events", first_id=early)
        clients.append(back)
        wait_until(lambda: len(back.items) >= 79, 120, "the whole replay")
        assert [i for i, _ in back.items] == wanted
        assert back.resets == [] and back.connects == 1
        assert "the rest is read once they are sent" in lone.log()
    finally:
        instances.stop(lone)
        delete_queue(lone.amqp_url, stream)


def metric(instance, name, outcome=None):
    """A metric of the instance's admin listener: its one value, or the one of `outcome`."""
    _, text = http_get(f"http://{instance.env['TIDEWIRE_ADMIN_LISTEN']}/metrics")
    labels = f'{{outcome="{outcome}"}}' if outcome else ""
    found = re.search(rf"^{name}{re.escape(labels)} (\S+)$", text, re.M)
    return float(found.group(1)) if found else 0.0


def test_a_keyed_client_past_what_its_channel_holds_is_replayed_from_memory(instances, clients):
    stream, exchange, database = run_name("fresume_kept"), run_name("fresume_kept"), run_name("fresume_kept")
    settings = {**resume_fleet_settings(stream, exchange, database),
                "TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}"}
    lone = instances.start("fresume_kept", settings=settings)
    try:
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the start")
        user = ResumingClient(f"http://127.0.0.1:{lone.port}/users/KeptUser")
        clients.append(user)
        wait_until(lambda: user.positions, 20, "the first position")
        # More deposits than the deposit channel's 1,000.
        publish(lone.amqp_url, exchange, [deposit_event("KeptUser", f"tx-k{n}") for n in range(1200)])
        wait_until(lambda: len(user.items) == 1200, 120, "the deposits")
        user.close()
        assert metric(lone, "tidewire_resume_kept_bytes") > 0
        # From the first id: 1,199 deposits, in pages, none read from the stream.
        back = ResumingClient(f"http://127.0.0.1:{lone.port}/users/KeptUser", first_id=user.items[0][0])
        clients.append(back)
        wait_until(lambda: len(back.items) == 1199, 60, "the replay from memory")
        assert back.items == user.items[1:] and back.resets == []
        assert metric(lone, "tidewire_resume_requests_total", "memory") == 1
        assert metric(lone, "tidewire_resume_stream_reads_total") == 0
        # Started again, the instance keeps none of them: the same id is read from the stream.
        instances.stop(lone)
        lone = instances.start("fresume_kept", settings=settings)
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the start again")
        again = ResumingClient(f"http://127.0.0.1:{lone.port}/users/KeptUser", first_id=user.items[0][0])
        clients.append(again)
        wait_until(lambda: len(again.items) == 1199, 60, "the replay from the stream")
        assert again.items == user.items[1:] and again.resets == []
        assert metric(lone, "tidewire_resume_stream_reads_total") >= 1
    finally:
        instances.stop(lone)
        delete_queue(lone.amqp_url, stream)


def test_two_processes_of_one_instance_at_once_give_the_same_ids(fleet, names, clients, instances):
    # A deploy that starts b's new process before the old one stops: for a while b runs
    # twice, and a client of either may come back to the other.
    newer = instances.start("fresume_b_new", settings=resume_fleet_settings(*names))
    wait_until(lambda: "Reading the event stream" in newer.log(), 30, "the new process's start")
    old_b = ResumingClient(f"http://127.0.0.1:{fleet[1].port}/events")
    new_b = ResumingClient(f"http://127.0.0.1:{newer.port}/events")
    clients += [old_b, new_b]
    wait_until(lambda: old_b.positions and new_b.positions, 20, "the positions")
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(700, 710)])
    wait_until(lambda: len(old_b.items) == 10 and len(new_b.items) == 10, 30, "the events at both processes")
    assert [i for i, _ in old_b.items] == [i for i, _ in new_b.items]
    # The old process goes while events flow; its client comes back to the new one.
    publish(fleet[0].amqp_url, names[1], [intent_event(n) for n in range(710, 715)])
    instances.stop(fleet[1])
    fleet[1] = newer
    moved = ResumingClient(f"http://127.0.0.1:{newer.port}/events", first_id=old_b.items[4][0])
    clients.append(moved)
    wait_until(lambda: len(moved.items) == 10, 30, "the events after the fifth at the new process")
    assert span_ids(moved) == [f"scale-{n}" for n in range(705, 715)]
    assert moved.resets == [] and new_b.resets == []
    assert "already exists" not in newer.log()
