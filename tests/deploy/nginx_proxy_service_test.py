"""The nginx site of the deployment kit in front of the service, both on loopback: a client
speaks HTTP/2 over TLS to nginx, its /events stream receives a broadcast sent through nginx
at once (nothing buffered, nothing compressed, though gzip is on for the rest), and it stays
connected past 35 s of nothing but heartbeats."""
import os
import pathlib
import re
import signal
import ssl
import subprocess
import time

import pytest

from service_runner import SseReader, broadcast, free_port, port_open, stop_process, wait_until

HERE = pathlib.Path(__file__).resolve().parent
SITE = HERE.parent.parent / "deploy/nginx/tidewire.conf"


STREAMS_PER_CLIENT = 3


def site_for_test(service_port, nginx_port, work):
    """The shipped site with only what a test on loopback must change: ports, certificate,
    log, and a per-client stream limit small enough to reach."""
    site = SITE.read_text()
    replacements = [
        (r"limit_conn tidewire_streams 64;", f"limit_conn tidewire_streams {STREAMS_PER_CLIENT};"),
        (r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{service_port};"),
        (r"listen 443 ssl http2;", f"listen 127.0.0.1:{nginx_port} ssl http2;"),
        (r"\n\s*listen \[::\]:443 ssl http2;", ""),
        (r"/etc/ssl/tidewire/fullchain\.pem", str(work / "cert.pem")),
        (r"/etc/ssl/tidewire/privkey\.pem", str(work / "key.pem")),
        (r"/var/log/nginx/tidewire\.access\.log", str(work / "access.log")),
    ]
    for pattern, replacement in replacements:
        site, count = re.subn(pattern, replacement, site)
        assert count == 1, f"the site no longer has {pattern}"
    return site


@pytest.fixture(scope="module")
def service(instances):
    return instances.start(f"nginx_{os.getpid()}")


@pytest.fixture(scope="module")
def nginx(service):
    """The shipped site in front of the service; its HTTPS base URL."""
    work = service.work
    nginx_port = free_port()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "1", "-keyout", str(work / "key.pem"), "-out", str(work / "cert.pem")],
                   check=True, capture_output=True)
    (work / "site.conf").write_text(site_for_test(service.port, nginx_port, work))
    for folder in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (work / folder).mkdir()
    # Like Debian's own nginx.conf: compression on, which the stream location turns off.
    (work / "nginx.conf").write_text(f"""
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
daemon off;
events {{ worker_connections 256; }}
http {{
    access_log off;
    gzip on;
    gzip_types text/event-stream text/plain application/json;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {work}/site.conf;
}}
""")
    process = subprocess.Popen(["/usr/sbin/nginx", "-p", str(work), "-c", str(work / "nginx.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_until(lambda: port_open(nginx_port) or process.poll() is not None, 15, "nginx")
    assert process.poll() is None, process.stderr.read().decode()
    yield nginx_port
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
    statuses = subprocess.run(
        ["curl", "-sk", "--http1.1", "-w", "%{http_code}\n", "-X", "POST",
         "-H", "Content-Type: application/json", "-H", f"Authorization: Bearer {service.token}",
         "-d", '{"message":"burst"}'] + ["-o", "/dev/null", f"https://localhost:{nginx}/broadcast"] * 40,
        capture_output=True, text=True, timeout=60).stdout.split()
    assert len(statuses) == 40, statuses
    assert statuses[:20] == ["200"] * 20, statuses
    assert "429" in statuses, statuses
