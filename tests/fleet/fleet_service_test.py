"""Instances that name one event stream act as one service: every event published to the
exchange is stored once and reaches the /events clients of each, a broadcast posted to one
instance reaches the clients of all, and what cannot join a fleet ends the start with
status 1. The stream of each test is its own and is deleted afterwards."""
import hashlib
import hmac
import json
import os
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pika
import pymongo
import pytest

from cutting_relay import CuttingRelay
from event_bodies import deposit_event, intent_event
from service_runner import (SseReader, broadcast, delete_queue, free_port, http_get, publish, run_name, services_env,
                            wait_until)

EXCHANGE = run_name("fleet")
STREAM = run_name("fleet_stream")
DATABASE = run_name("fleet")


def fleet_settings(stream=STREAM, exchange=EXCHANGE, database=DATABASE):
    return {"TIDEWIRE_EVENT_STREAM": stream, "CHECKPOINT_EVENTS_EXCHANGE": exchange, "MONGODB_DATABASE": database}


@pytest.fixture(scope="module")
def fleet(instances):
    started = [instances.start(f"fleet_{name}", settings=fleet_settings()) for name in ("a", "b")]
    for instance in started:
        wait_until(lambda: "Reading the event stream" in instance.log(), 30, "the fleet's start")
    yield started
    for instance in started:
        instances.stop(instance)
    delete_queue(started[0].amqp_url, STREAM)


@pytest.fixture(scope="module")
def events(fleet):
    return pymongo.MongoClient(fleet[0].mongodb_url)[DATABASE]["os_events"]


def all_events_readers(fleet, readers):
    for instance in fleet:
        readers.append(SseReader(f"http://127.0.0.1:{instance.port}/events"))
    wait_until(lambda: all(r.comments > 0 for r in readers), 20, "the first heartbeats")
    return readers


def test_every_event_is_stored_once_and_reaches_the_clients_of_each_instance(fleet, events, readers):
    all_events_readers(fleet, readers)
    bodies = [intent_event(n) for n in range(20)] + [deposit_event("FleetUser", f"tx-{n}") for n in range(5)]
    publish(fleet[0].amqp_url, EXCHANGE, bodies)
    for name, reader in zip("ab", readers):
        wait_until(lambda: len(reader.events()) >= len(bodies), 30, f"every event at instance {name}")
    ids = [[e["eventMessageId"] for e in reader.events()] for reader in readers]
    # The same events under the same ids, in the stream's order, at both.
    assert ids[0] == ids[1]
    assert len(set(ids[0])) == len(bodies)
    assert events.count_documents({}) == len(bodies)
    assert sorted(d["event_message_id"] for d in events.find({})) == sorted(ids[0])
    for instance in fleet:
        assert "Duplicate" not in instance.log(), instance.log()[-3000:]


def test_a_broadcast_to_one_instance_reaches_the_clients_of_all(fleet, events, readers):
    all_events_readers(fleet, readers)
    before = events.count_documents({})
    reply = broadcast(fleet[0].port, fleet[0].token, "to everyone")
    assert reply["success"] is True
    for name, reader in zip("ab", readers):
        wait_until(lambda: any(e["payload"] == "to everyone" for e in reader.events()), 20,
                   f"the broadcast at instance {name}")
    got = [[e for e in reader.events() if e["payload"] == "to everyone"] for reader in readers]
    assert len(got[0]) == len(got[1]) == 1
    # The same item at both: id and creation time come from the broadcast, not the instance.
    assert got[0][0] == got[1][0]
    wait_until(lambda: events.count_documents({}) == before + 1, 10, "the broadcast stored once")


def stream_messages(amqp_url, stream):
    """Every message of the stream now: (body, headers) each."""
    connection = pika.BlockingConnection(pika.URLParameters(amqp_url))
    messages = []
    try:
        channel = connection.channel()
        channel.basic_qos(prefetch_count=1000)
        for method, properties, body in channel.consume(stream, arguments={"x-stream-offset": "first"},
                                                        inactivity_timeout=1):
            if method is None:
                break
            messages.append((body, dict(properties.headers or {})))
            channel.basic_ack(method.delivery_tag)
        channel.cancel()
    finally:
        connection.close()
    return messages


def test_a_broadcast_or_a_deposit_published_again_is_stored_and_sent_once(fleet, events, readers):
    all_events_readers(fleet, readers)
    assert broadcast(fleet[0].port, fleet[0].token, "only once")["success"] is True
    for reader in readers:
        wait_until(lambda: any(e["payload"] == "only once" for e in reader.events()), 20, "the broadcast")
    # The broadcast's message as it is on the stream, published again byte for byte, and a
    # deposit published twice: each a second delivery, stored once and sent once.
    sealed = [(body, headers) for body, headers in stream_messages(fleet[0].amqp_url, STREAM)
              if body == json.dumps("only once").encode()]
    assert len(sealed) == 1
    before = events.count_documents({})
    connection = pika.BlockingConnection(pika.URLParameters(fleet[0].amqp_url))
    try:
        channel = connection.channel()
        channel.basic_publish(EXCHANGE, "", sealed[0][0], pika.BasicProperties(headers=sealed[0][1]))
        twice = deposit_event("FleetUser", "tx-twice")
        for _ in range(2):
            channel.basic_publish(EXCHANGE, "", twice.encode())
    finally:
        connection.close()
    marker = broadcast(fleet[1].port, fleet[1].token, "after the copies")
    assert marker["success"] is True
    for name, reader in zip("ab", readers):
        wait_until(lambda: any(e["payload"] == "after the copies" for e in reader.events()), 20, f"the marker at {name}")
        assert [e["payload"] for e in reader.events()].count("only once") == 1, name
        deposits = [e for e in reader.events() if isinstance(e["payload"], dict) and
                    "tx-twice" in json.dumps(e["payload"])]
        assert len(deposits) == 1, (name, deposits)
    assert events.count_documents({}) == before + 2  # the deposit and the marker
    for instance in fleet:
        wait_until(lambda: "Duplicate broadcast detected" in instance.log(), 10, "the broadcast's copy skipped")
        assert "Duplicate event detected" in instance.log()


def sealed_broadcast(token, broadcast_id, created_at_ms, message):
    """A broadcast's message as `POST /broadcast` publishes it to the stream: its body and headers."""
    body = json.dumps(message).encode()
    data = f"{broadcast_id}\n{created_at_ms}\n".encode() + body
    seal = hmac.new(token.encode(), data, hashlib.sha256).hexdigest()
    return body, {"x-tidewire-broadcast-id": broadcast_id, "x-tidewire-broadcast-at-ms": str(created_at_ms),
                  "x-tidewire-broadcast-seal": seal}


def test_a_burst_of_broadcasts_is_stored_once_and_sent_once_in_order_by_each_instance(fleet, events, readers):
    # Published in one go, they reach each instance together and are stored together;
    # the copy of one among them is a second delivery.
    all_events_readers(fleet, readers)
    before = events.count_documents({})
    now_ms = int(time.time() * 1000)
    burst = [sealed_broadcast(fleet[0].token, f"burst-{n}", now_ms + n, f"burst {n}") for n in range(120)]
    connection = pika.BlockingConnection(pika.URLParameters(fleet[0].amqp_url))
    try:
        channel = connection.channel()
        for body, headers in burst[:60] + [burst[30]] + burst[60:]:
            channel.basic_publish("", STREAM, body, pika.BasicProperties(headers=headers))
    finally:
        connection.close()
    wanted = [f"burst {n}" for n in range(120)]
    for name, reader in zip("ab", readers):
        wait_until(lambda: sum(1 for e in reader.events() if str(e["payload"]).startswith("burst ")) >= 120, 30,
                   f"the burst at instance {name}")
    time.sleep(0.5)  # anything more would be a repeat
    got = [[e for e in reader.events() if str(e["payload"]).startswith("burst ")] for reader in readers]
    for name, items in zip("ab", got):
        assert [e["payload"] for e in items] == wanted, name
    # The same items at both, stored once each.
    assert got[0] == got[1]
    assert events.count_documents({}) == before + 120
    # Stored under the digest of the broadcast's own id.
    stored = {d["event_message_id"] for d in events.find({}, {"event_message_id": 1})}
    assert all(hashlib.sha256(f"broadcast:burst-{n}".encode()).hexdigest() in stored for n in range(120))
    for instance in fleet:
        wait_until(lambda: "Duplicate broadcast detected (burst-30)" in instance.log(), 10, "the copy skipped")


def test_an_instance_behind_the_other_sends_what_was_stored_from_its_messages_and_skips_a_copy(fleet, events,
                                                                                              readers):
    # b is held while a stores a burst with a deposit's copy in it: b then finds each event
    # stored, and where from, recorded already; a second delivery among them is still one.
    all_events_readers(fleet, readers)
    behind = fleet[1]
    before = events.count_documents({})
    seen_before = len(behind.log())
    copy = deposit_event("BehindUser", "tx-copy")
    bodies = [intent_event(n) for n in range(300, 360)] + [copy] + [intent_event(n) for n in range(360, 380)] + [copy]
    os.kill(behind.process.pid, signal.SIGSTOP)
    try:
        publish(fleet[0].amqp_url, EXCHANGE, bodies)
        wait_until(lambda: events.count_documents({}) == before + 81, 30, "the burst stored by the instance ahead")
        time.sleep(1)  # the records of where each was stored from are written just after
    finally:
        os.kill(behind.process.pid, signal.SIGCONT)
    for name, reader in zip("ab", readers):
        wait_until(lambda: len(reader.events()) >= 81, 30, f"the burst at instance {name}")
    time.sleep(0.5)  # anything more would be a repeat
    ids = [[e["eventMessageId"] for e in reader.events()] for reader in readers]
    assert ids[0] == ids[1]
    assert len(ids[0]) == 81
    assert events.count_documents({}) == before + 81
    wait_until(lambda: "Duplicate event detected" in behind.log()[seen_before:], 10, "the copy skipped at b")
    later = behind.log()[seen_before:]
    assert later.count("Duplicate event detected") == 1, later[-3000:]
    assert "Duplicate intent engine event" not in later


def test_a_message_posing_as_a_broadcast_without_its_seal_is_no_broadcast(fleet, readers):
    all_events_readers(fleet, readers)
    connection = pika.BlockingConnection(pika.URLParameters(fleet[0].amqp_url))
    try:
        headers = {"x-tidewire-broadcast-at-ms": "1", "x-tidewire-broadcast-seal": "0" * 64}
        connection.channel().basic_publish(EXCHANGE, "", json.dumps("forged").encode(),
                                           pika.BasicProperties(headers=headers))
    finally:
        connection.close()
    marker = broadcast(fleet[1].port, fleet[1].token, "after the forgery")
    assert marker["success"] is True
    for reader in readers:
        wait_until(lambda: any(e["payload"] == "after the forgery" for e in reader.events()), 20, "the marker")
        assert not any(e["payload"] == "forged" for e in reader.events())
    wait_until(lambda: "Failed to parse generic otel event payload" in fleet[0].log(), 10, "the forgery's parse failure")


def test_a_restarted_instance_goes_on_with_the_fleet_and_stores_nothing_twice(fleet, events, instances, readers):
    before = events.count_documents({})
    instances.stop(fleet[1])
    # One publish: the events land in one chunk of the stream, more than the broker sends at once.
    publish(fleet[0].amqp_url, EXCHANGE, [intent_event(n) for n in range(100, 140)])
    wait_until(lambda: events.count_documents({}) == before + 40, 30, "the events stored by the instance left")
    # A new process of b: it reads on from the fleet's checkpoint, not from the stream's start.
    fleet[1] = instances.start("fleet_b", settings=fleet_settings())
    wait_until(lambda: "Reading the event stream" in fleet[1].log(), 30, "the restart")
    all_events_readers(fleet, readers)
    publish(fleet[0].amqp_url, EXCHANGE, [intent_event(n) for n in range(200, 205)])
    for name, reader in zip("ab", readers):
        wait_until(lambda: {e["payload"].get("spanId") for e in reader.events()} >= {f"scale-{n}" for n in range(200, 205)},
                   30, f"the later events at instance {name}")
    assert events.count_documents({}) == before + 45
    assert "Duplicate" not in fleet[1].log()
    assert "made anew" not in fleet[1].log()


def test_a_new_process_started_before_the_old_one_stops_loses_repeats_and_mislabels_nothing(fleet, events,
                                                                                             instances):
    # A deploy that starts the new process of b first: for a while b runs twice.
    newer = instances.start("fleet_b_new", settings=fleet_settings())
    wait_until(lambda: "Reading the event stream" in newer.log(), 30, "the new process's start")
    readers = [SseReader(f"http://127.0.0.1:{p.port}/events") for p in (fleet[0], fleet[1], newer)]
    try:
        wait_until(lambda: all(r.comments > 0 for r in readers), 20, "the first heartbeats")
        before = events.count_documents({})
        publish(fleet[0].amqp_url, EXCHANGE, [intent_event(n) for n in range(400, 420)] +
                [deposit_event("Overlap", f"tx-overlap-{n}") for n in range(5)])
        instances.stop(fleet[1])  # the old process goes while events flow
        fleet[1] = newer
        publish(fleet[0].amqp_url, EXCHANGE, [intent_event(n) for n in range(420, 430)])
        wanted = {f"scale-{n}" for n in range(400, 430)}
        for reader in (readers[0], readers[2]):
            wait_until(lambda: {e["payload"].get("spanId") for e in reader.events()} >= wanted, 30, "every event")
        ids = [[e["eventMessageId"] for e in reader.events()] for reader in (readers[0], readers[2])]
        # The same ids, each once, in one order: nothing told apart by which process handled it.
        assert len(set(ids[0])) == len(ids[0]) == 35
        later = [i for i in ids[1] if i in set(ids[0])]
        assert later == ids[0]
        # The new process began at the fleet's checkpoint, stored each second: what it sent
        # besides are events of the seconds before it started, stored then, not again.
        earlier = [i for i in ids[1] if i not in set(ids[0])]
        assert len(set(earlier)) == len(earlier)
        assert all(events.count_documents({"event_message_id": i}) == 1 for i in earlier)
        assert events.count_documents({}) == before + 35
        assert "Duplicate" not in newer.log()
    finally:
        for reader in readers:
            reader.close()


def test_a_stream_deleted_and_declared_again_begins_a_new_epoch(fleet, events, readers):
    all_events_readers(fleet, readers)
    before = events.count_documents({})
    delete_queue(fleet[0].amqp_url, STREAM)
    for instance in fleet:
        wait_until(lambda: "was made anew" in instance.log(), 60, f"the new epoch at {instance.name}")
    publish(fleet[0].amqp_url, EXCHANGE, [intent_event(n) for n in range(300, 305)])
    wanted = {f"scale-{n}" for n in range(300, 305)}
    for name, reader in zip("ab", readers):
        wait_until(lambda: {e["payload"].get("spanId") for e in reader.events()} >= wanted, 30,
                   f"the events of the new epoch at instance {name}")
    got = [[e for e in reader.events() if e["payload"].get("spanId") in wanted] for reader in readers]
    assert [e["eventMessageId"] for e in got[0]] == [e["eventMessageId"] for e in got[1]]
    # Offsets begin at 0 again: keys of the new epoch are new keys, every event is stored.
    wait_until(lambda: events.count_documents({}) == before + 5, 10, "the new epoch's events stored once")


def test_a_process_is_ready_once_it_has_read_the_stream_to_where_it_ended_at_its_start(instances):
    stream, database = run_name("fleet_catch_up"), run_name("fleet_catch_up")
    settings = {**fleet_settings(stream=stream, database=database), "TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}"}
    first = instances.start("fleet_catch_up", settings=settings)
    wait_until(lambda: http_get(f"http://{first.env['TIDEWIRE_ADMIN_LISTEN']}/ready")[0] == 200, 30, "readiness")
    instances.stop(first)
    events = 1500
    publish(first.amqp_url, EXCHANGE, [intent_event(n) for n in range(1000, 1000 + events)])
    settings["TIDEWIRE_ADMIN_LISTEN"] = f"127.0.0.1:{free_port()}"
    again = instances.start("fleet_catch_up", settings=settings)
    admin = again.env["TIDEWIRE_ADMIN_LISTEN"]
    try:
        answers = []
        def ready():
            status, body = http_get(f"http://{admin}/ready")
            answers.append((status, json.loads(body)["missing"]))
            return status == 200
        wait_until(ready, 120, "readiness after the catch-up")
        # Not ready while it reads what was published while it was away (the broker may not be
        # connected yet at the first look either), ready once it has read it.
        assert answers[0][0] == 503 and "catching-up" in answers[0][1], answers[:3]
        stored = pymongo.MongoClient(again.mongodb_url)[database]["os_events"]
        assert stored.count_documents({}) == events
        text = http_get(f"http://{admin}/metrics")[1]
        assert "tidewire_event_stream_offset " in text and "tidewire_event_stream_behind_messages " in text
    finally:
        instances.stop(again)
        delete_queue(again.amqp_url, stream)


def test_a_process_starts_and_gets_ready_while_events_flow_without_a_pause(instances):
    # Events every 50 ms: the stream's end never falls quiet, and a look at it must end all
    # the same.
    stream, exchange, database = run_name("fleet_flow"), run_name("fleet_flow_x"), run_name("fleet_flow")
    settings = {**fleet_settings(stream=stream, exchange=exchange, database=database),
                "TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}"}
    first = instances.start("fleet_flow", settings=settings)
    flowing = threading.Event()
    flowing.set()

    def publish_all_along():
        connection = pika.BlockingConnection(pika.URLParameters(first.amqp_url))
        channel = connection.channel()
        n = 0
        while flowing.is_set():
            channel.basic_publish(exchange, "", intent_event(5000 + n).encode())
            n += 1
            connection.sleep(0.05)
        connection.close()

    publisher = threading.Thread(target=publish_all_along, daemon=True)
    try:
        wait_until(lambda: http_get(f"http://{first.env['TIDEWIRE_ADMIN_LISTEN']}/ready")[0] == 200, 30, "readiness")
        publisher.start()
        wait_until(lambda: "Received generic otel event payload" in first.log(), 20, "the events flowing")
        instances.stop(first)
        settings["TIDEWIRE_ADMIN_LISTEN"] = f"127.0.0.1:{free_port()}"
        again = instances.start("fleet_flow", settings=settings)
        wait_until(lambda: http_get(f"http://{again.env['TIDEWIRE_ADMIN_LISTEN']}/ready")[0] == 200, 60,
                   "readiness while events flow")
        reader = SseReader(f"http://127.0.0.1:{again.port}/events")
        try:
            wait_until(lambda: len(reader.events()) >= 5, 20, "live events after the start")
        finally:
            reader.close()
        instances.stop(again)
    finally:
        flowing.clear()
        if publisher.is_alive():
            publisher.join(timeout=10)
        delete_queue(first.amqp_url, stream)


def refused_broadcast(instance, message):
    """POST /broadcast of `message` to `instance`, which must refuse it: the error answer."""
    request = urllib.request.Request(f"http://127.0.0.1:{instance.port}/broadcast",
                                     data=json.dumps({"message": message}).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": f"Bearer {instance.token}"})
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(request, timeout=10)
    return refused.value


def test_a_broadcast_the_broker_does_not_confirm_is_answered_503(instances, env_file):
    # The instance reaches the broker through a relay, cut and closed once it runs: the
    # shared broker goes on for everyone else.
    broker_port = int(services_env(env_file)["TIDEWIRE_TEST_AMQP_URL"].rsplit(":", 1)[1].split("/")[0])
    relay = CuttingRelay(broker_port)
    url = f"amqp://guest:guest@127.0.0.1:{relay.port}/%2f"
    lone = instances.start("fleet_cut", settings={**fleet_settings(stream=run_name("fleet_cut"),
                                                                   database=run_name("fleet_cut")),
                                                  "CHECKPOINT_EVENTS_AMQP_URL": url})
    try:
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the fleet's start")
        assert broadcast(lone.port, lone.token, "while it can")["success"] is True
        relay.close()
        refused = refused_broadcast(lone, "nowhere")
        assert refused.code == 503
        assert refused.headers["Content-Type"].startswith("text/plain")
        assert "may still be delivered" in refused.read().decode()
    finally:
        instances.stop(lone)
        delete_queue(lone.amqp_url, run_name("fleet_cut"))


def test_a_broadcast_the_broker_returns_is_answered_503(instances):
    # The stream is deleted under a running instance: until its consumer declares it again,
    # a broadcast published to it has no queue to go to and comes back.
    stream, database = run_name("fleet_gone"), run_name("fleet_gone")
    lone = instances.start("fleet_gone", settings=fleet_settings(stream=stream, database=database))
    try:
        wait_until(lambda: "Reading the event stream" in lone.log(), 30, "the fleet's start")
        assert broadcast(lone.port, lone.token, "while it is there")["success"] is True
        delete_queue(lone.amqp_url, stream)
        refused = refused_broadcast(lone, "to no stream")
        assert refused.code == 503
        said = refused.read().decode()
        assert "the broker returned it" in said and "may still be delivered" in said
    finally:
        instances.stop(lone)
        delete_queue(lone.amqp_url, stream)


def run_to_the_end(instance_env, timeout=30):
    """Runs the binary with these settings until it ends at start; its status and output."""
    done = subprocess.run([os.environ["TIDEWIRE_BINARY"]], env=instance_env, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout + done.stderr


def base_env(env_file, **settings):
    services = services_env(env_file)
    env = {"PATH": os.environ.get("PATH", ""), "NO_COLOR": "1", "TIDEWIRE_LOG": "info", "PORT": "0",
           "CHECKPOINT_EVENTS_AMQP_URL": services["TIDEWIRE_TEST_AMQP_URL"], "SSE_NOTIFICATIONS_QUEUE": "unused",
           "ZEPHYX_RPC_URL": "http://127.0.0.1:1", "MONGODB_URL": services["TIDEWIRE_TEST_MONGODB_URL"],
           "BROADCAST_TOKEN": "test-token", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1")}
    env.update(settings)
    return env


def test_what_cannot_join_a_fleet_ends_the_start_with_status_1(fleet, env_file):
    classic = run_name("fleet_classic")
    publish(fleet[0].amqp_url, EXCHANGE, [], queue=classic)  # a queue of that name, not a stream
    try:
        status, output = run_to_the_end(base_env(env_file, **fleet_settings(stream=classic,
                                                                            database=run_name("fleet_classic"))))
        assert status == 1, output
        assert f"The queue {classic} is not a stream" in output
    finally:
        delete_queue(fleet[0].amqp_url, classic)
    # The fleet's collection, with another exchange: its keys and items would differ.
    status, output = run_to_the_end(base_env(env_file, **fleet_settings(exchange=run_name("fleet_other"))))
    assert status == 1, output
    assert f"cannot join the fleet of {STREAM}" in output
