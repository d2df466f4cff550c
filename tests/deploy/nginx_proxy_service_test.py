"""The nginx site of the deployment kit in front of the service, both on loopback: a client
speaks HTTP/2 over TLS to nginx, its /events stream receives a broadcast sent through nginx
at once (nothing buffered, nothing compressed, though gzip is on for the rest), and it stays
connected past 35 s of nothing but heartbeats."""
import os
import signal
import ssl
import subprocess
import time

import pytest

from nginx_site import run_nginx
from service_runner import SseReader, broadcast, free_port, stop_process, wait_until

STREAMS_PER_CLIENT = 3


@pytest.fixture(scope="module")
def service(instances):
    return instances.start(f"nginx_{os.getpid()}")


@pytest.fixture(scope="module")
def nginx(service):
    """The shipped site in front of the service; its HTTPS port."""
    nginx_port, process = run_nginx(service.work / "nginx", service.port, streams_per_client=STREAMS_PER_CLIENT)
    yield nginx_port
    stop_process(process, signal.SIGQUIT)


def test_while_the_service_is_away_streams_are_closed_unanswered_not_5xx(service):
    """A browser's EventSource gives up for good on a 5xx, and retries after a closed
    connection: nginx in front of a port where nothing listens closes every stream."""
    nginx_port, process = run_nginx(service.work / "nginx-away", free_port())
    try:
        for path in ("/events", "/request/Req0", "/users/U?last-event-id="):
            for version in ("--http1.1", "--http2"):
                away = subprocess.run(["curl", "-sk", version, "--max-time", "10", "-o", "/dev/null", "-w",
                                       "%{http_code}", f"https://localhost:{nginx_port}{path}"],
                                      capture_output=True, text=True)
                assert away.stdout == "000" and away.returncode in (52, 16, 92), (path, version, away.returncode)
        # The rest is answered as a proxy does.
        health = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                 f"https://localhost:{nginx_port}/health"], capture_output=True, text=True)
        assert health.stdout == "502"
    finally:
        stop_process(process, signal.SIGQUIT)


def test_clients_speak_http2_over_tls_to_nginx(nginx):
    version = subprocess.run(["curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_version}",
                              f"https://localhost:{nginx}/health"], capture_output=True, text=True, timeout=10).stdout
    assert version == "2", f"HTTP version through nginx: {version!r}"


def test_a_stream_gets_a_broadcast_at_once_and_outlives_35_s_of_heartbeats(service, nginx, readers):
    opened = time.monotonic()
    reader = SseReader(f"https://localhost:{nginx}/events", extra_args=("-k", "--http2", "-H", "Accept-Encoding: gzip"))
    readers.append(reader)
    wait_until(lambda: reader.comments >= 1, 10, "the first heartbeat through nginx")
    insecure = ssl.create_default_context()
    insecure.check_hostname = False
    insecure.verify_mode = ssl.CERT_NONE
    answer = broadcast(nginx, service.token, "through nginx", host="localhost", scheme="https", context=insecure)
    assert answer["allEventsClients"] == 1, answer
    wait_until(lambda: any(e.get("payload") == "through nginx" for e in reader.events()), 5,
               "the broadcast at the client, unbuffered")
    wait_until(lambda: time.monotonic() - opened > 36 or not reader.alive(), 40, "36 seconds")
    assert reader.alive(), "nginx cut the stream"
    assert reader.comments >= 2, f"{reader.comments} heartbeats in 36 s"


def test_streams_past_the_per_client_limit_are_closed_unanswered(nginx, readers):
    for _ in range(STREAMS_PER_CLIENT):
        readers.append(SseReader(f"https://localhost:{nginx}/events", extra_args=("-k", "--http1.1")))
    wait_until(lambda: all(r.comments >= 1 for r in readers), 10, "the streams a client may hold")
    # One more from the same address: no answer at all (a browser retries that), not a 503.
    over = subprocess.run(["curl", "-sk", "--http1.1", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                           f"https://localhost:{nginx}/events"], capture_output=True, text=True)
    assert over.stdout == "000" and over.returncode == 52, (over.returncode, over.stdout)  # 52: empty reply
    readers.pop().close()
    wait_until(lambda: subprocess.run(["curl", "-sk", "--http1.1", "--max-time", "2", "-o", "/dev/null", "-w",
                                       "%{http_code}", f"https://localhost:{nginx}/events"],
                                      capture_output=True, text=True).stdout == "200", 10, "room for one stream")


def test_broadcasts_past_the_rate_are_answered_429(service, nginx):
    """The site lets a client post 10 broadcasts a second with bursts of 20: 100 posted at
    once over one HTTP/2 connection all arrive within moments, however slow the machine, so
    the burst goes through and the rest are refused, whatever the service's pace."""
    posts = 100
    started = time.monotonic()
    statuses = subprocess.run(
        ["curl", "-sk", "--http2", "--parallel", "--parallel-max", str(posts), "-w", "%{http_code}\n", "-X", "POST",
         "-H", "Content-Type: application/json", "-H", f"Authorization: Bearer {service.token}",
         "-d", '{"message":"burst"}'] + ["-o", "/dev/null", f"https://localhost:{nginx}/broadcast"] * posts,
        capture_output=True, text=True, timeout=120).stdout.split()
    took = time.monotonic() - started
    assert len(statuses) == posts, statuses
    assert set(statuses) <= {"200", "429"}, statuses
    passed = statuses.count("200")
    # The one a client may always post and the burst of 20; past them only what the rate
    # lets through while the posts arrived (at most the whole run).
    assert 21 <= passed <= 21 + 10 * took + 1, (passed, took, statuses)
    assert "429" in statuses, statuses
