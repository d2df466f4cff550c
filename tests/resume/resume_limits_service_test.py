"""Where exact resume reaches its limits, from the outside: a client that comes back after
the retention gets one `expired` reset and then the live items; a client in resume mode
that falls so far behind that it would get the lag notice has its response ended instead,
and coming back with its last id it misses nothing."""
import pathlib
import socket
import sys
import time

import pymongo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from event_bodies import deposit_event  # noqa: E402
from resuming_client import ResumingClient, kept_numbers  # noqa: E402
from service_runner import publish, wait_until  # noqa: E402


def test_an_absence_longer_than_the_retention_is_reset_as_expired(instances):
    service = instances.start("resume_expiry", settings={"TIDEWIRE_RESUME_RETENTION_SECONDS": "60"})
    client = ResumingClient(f"http://127.0.0.1:{service.port}/users/E")
    wait_until(lambda: client.positions, 10, "the position")
    publish(service.amqp_url, service.name, [deposit_event("E", "tx-1")], queue=service.name)
    wait_until(lambda: client.items, 10, "the first item")
    client.close()
    publish(service.amqp_url, service.name, [deposit_event("E", "tx-2")], queue=service.name)
    time.sleep(61)
    back = ResumingClient(f"http://127.0.0.1:{service.port}/users/E", first_id=client.last_id)
    try:
        wait_until(lambda: back.resets, 10, "the reset")
        publish(service.amqp_url, service.name, [deposit_event("E", "tx-3")], queue=service.name)
        wait_until(lambda: back.items, 10, "the live item after the reset")
        assert back.resets == ["expired"]
        assert [p["external_chain_deposit_tx_hash"] for _, p in back.items] == ["tx-3"]
    finally:
        back.close()


def test_a_resume_stream_that_lags_ends_and_its_client_misses_nothing(instances):
    service = instances.start("resume_lag", settings={"TIDEWIRE_RESUME_RETENTION_SECONDS": "3600",
                                                      "TIDEWIRE_DEPOSIT_CHANNEL_BYTES": "65536"})
    total = 600
    # More than a socket's send buffer may grow to (4 MiB): the stream must fall behind.
    padding = "5" * 10_000
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    slow.connect(("127.0.0.1", service.port))
    slow.sendall(b"GET /users/L?last-event-id= HTTP/1.1\r\nHost: localhost\r\n\r\n")
    received = b""
    while b"event: position" not in received:
        received += slow.recv(4096)
    # The client reads nothing more while the deposits go out.
    publish(service.amqp_url, service.name, [deposit_event("L", f"tx-{n}", padding) for n in range(total)],
            queue=service.name)
    kept = pymongo.MongoClient(service.mongodb_url)[service.env["MONGODB_DATABASE"]]["os_events_resume"]
    wait_until(lambda: len(kept_numbers(kept, "d")) == total, 60, "every deposit sent")
    slow.settimeout(10)
    while True:
        chunk = slow.recv(65536)
        if not chunk:
            break
        received += chunk
    slow.close()
    text = received.decode(errors="replace")
    assert "Connection lagged" not in text
    ids = [line[4:] for line in text.split("\n") if line.startswith("id: ")]
    seen = text.count("external_chain_deposit_tx_hash")
    assert 0 < seen < total, f"{seen} deposits before the end: the stream did not lag"
    back = ResumingClient(f"http://127.0.0.1:{service.port}/users/L", first_id=ids[-1])
    try:
        wait_until(lambda: len(back.items) >= total - seen, 30, "the rest")
        time.sleep(0.5)
        assert not back.resets
        hashes = [p["external_chain_deposit_tx_hash"] for _, p in back.items]
        assert hashes == [f"tx-{n}" for n in range(seen, total)]
    finally:
        back.close()
