"""Where exact resume reaches its limits, from the outside: a client in resume mode (a fleet
of one on an event stream of its own) that falls so far behind that it would get the lag
notice has its response ended instead, and coming back with its last id it misses
nothing: what the deposit channel no longer holds is replayed from the stream. (Where an
id expires is checked in tests/fleet/fleet_resume_service_test.py.)"""
import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from event_bodies import deposit_event  # noqa: E402
from resuming_client import ResumingClient, wait_handled  # noqa: E402
from service_runner import publish, wait_until  # noqa: E402


def test_a_resume_stream_that_lags_ends_and_its_client_misses_nothing(instances):
    service = instances.start("resume_lag", settings=instances.resume_settings(
        "resume_lag", TIDEWIRE_DEPOSIT_CHANNEL_BYTES="65536"))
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
    publish(service.amqp_url, service.name, [deposit_event("L", f"tx-{n}", padding) for n in range(total)])
    # Each deposit goes out before its event is stored: once the last is stored, every
    # deposit was sent.
    wait_handled(service, total)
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
