"""The admin listener of a running service: /metrics is valid for Prometheus (promtool
check metrics) and its counters follow what the run did; /ready says 200 with the broker
and the store up, 503 naming the broker when it cannot be reached; the status page and an
unknown path; and TIDEWIRE_LOG_FORMAT=json writes one JSON object per line."""
import http.client
import json
import os
import pathlib
import re
import signal
import subprocess
import urllib.error

import pytest

from event_bodies import intent_event
from service_runner import SseReader, broadcast, free_port, http_get, publish, wait_until

NAME = f"admin_{os.getpid()}"
PROJECT_ROOT = pathlib.Path(__file__).resolve().parents[2]
PROJECT_VERSION = re.search(r"project\(tidewire VERSION (\S+)", (PROJECT_ROOT / "CMakeLists.txt").read_text()).group(1)


def built_commit(label):
    """Whether `label` names the commit the binary was built from: the one its build looked
    up (beside the binary), a commit of this repository, with "-dirty" for changes then."""
    generated = pathlib.Path(os.environ["TIDEWIRE_BINARY"]).resolve().parent / "build_commit.cpp"
    recorded = re.search(r'return "([^"]*)";', generated.read_text()).group(1)
    commit = label.removesuffix("-dirty")
    known = subprocess.run(["git", "-C", str(PROJECT_ROOT), "cat-file", "-e", f"{commit}^{{commit}}"],
                           capture_output=True).returncode == 0
    return label == recorded and re.fullmatch(r"[0-9a-f]{12}", commit) is not None and known


def samples(text):
    """{(name, frozenset of label pairs): value} of the text format."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
        assert match, f"not a sample line: {line!r}"
        labels = frozenset(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="([^"]*)"', match.group(2) or ""))
        out[(match.group(1), labels)] = float(match.group(3))
    return out


def value(metrics, name, **labels):
    return metrics.get((name, frozenset(labels.items())))


def admin_url(instance):
    return f"http://{instance.env['TIDEWIRE_ADMIN_LISTEN']}"


def ready_answer(instance):
    """(status, body) of /ready once it answers 200; fails after 20 s."""
    return wait_until(lambda: (lambda a: a if a[0] == 200 else None)(http_get(f"{admin_url(instance)}/ready")),
                      20, "readiness with the broker and the store up")


@pytest.fixture(scope="module")
def service(instances):
    """An instance with the admin listener, consuming (its queue bound) once ready."""
    instance = instances.start(NAME, settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}",
                                               "TIDEWIRE_ADMIN_HOSTS": "prometheus.internal"})
    ready_answer(instance)
    return instance


def test_start_up_names_the_admin_listener(service):
    assert f"Admin listener: {admin_url(service)}/" in service.log(), service.log()


def test_ready_with_the_broker_and_the_store_up(service):
    status, body = ready_answer(service)
    assert json.loads(body)["missing"] == [] and json.loads(body)["ready"] is True, body
    assert json.loads(body)["version"] == PROJECT_VERSION, body
    assert built_commit(json.loads(body)["commit"]), body


def test_metrics_are_valid_and_follow_the_run(service, readers):
    reader = SseReader(f"http://127.0.0.1:{service.port}/events")
    readers.append(reader)
    wait_until(lambda: reader.comments > 0, 10, "the first heartbeat")
    publish(service.amqp_url, service.name, [intent_event(n) for n in range(5)] + [b"not json"])
    assert broadcast(service.port, service.token, "hello")["success"] is True
    with pytest.raises(urllib.error.HTTPError) as refused:
        broadcast(service.port, "wrong-token", "refused")
    assert refused.value.code == 401
    wait_until(lambda: len(reader.events()) == 6, 20, "five events and the broadcast at the client")

    status, text = http_get(f"{admin_url(service)}/metrics")
    assert status == 200
    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    metrics = samples(text)
    expectations = [
        (("tidewire_consumer_deliveries_total", {"class": "intent_engine", "outcome": "stored"}), 5),
        (("tidewire_consumer_deliveries_total", {"class": "unparsed", "outcome": "parse_failure"}), 1),
        (("tidewire_broadcast_requests_total", {"status": "200"}), 1),
        (("tidewire_broadcast_requests_total", {"status": "401"}), 1),
        (("tidewire_sse_connections", {"stream": "all_events"}), 1),
        (("tidewire_sse_items_written_total", {"stream": "all_events"}), 6),
        (("tidewire_channel_items", {"channel": "all_events"}), 6),
        (("tidewire_store_write_seconds_count", {}), 6),
        (("tidewire_broker_connected", {}), 1),
        (("tidewire_store_answering", {}), 1),
        # Five deliveries and the broadcast, each written to the one client.
        (("tidewire_delivery_to_write_seconds_count", {"stream": "all_events"}), 6),
        (("tidewire_delivery_to_write_seconds_bucket", {"stream": "all_events", "le": "+Inf"}), 6),
        (("tidewire_delivery_to_write_seconds_count", {"stream": "deposit"}), 0),
        (("tidewire_catchup_histories_refused_total", {"reason": "budget"}), 0),
    ]
    for (metric, labels), expected in expectations:
        assert value(metrics, metric, **labels) == expected, (metric, labels, value(metrics, metric, **labels))
    # Written within a few seconds of their receipt on a machine at rest.
    assert value(metrics, "tidewire_delivery_to_write_seconds_bucket", stream="all_events", le="5") == 6
    # The version the project declares, not one read back from the same text.
    build = [labels for (name, labels), v in metrics.items() if name == "tidewire_build_info" and v == 1]
    assert len(build) == 1 and dict(build[0])["version"] == PROJECT_VERSION, build
    assert built_commit(dict(build[0])["commit"]), build
    assert value(metrics, "process_resident_memory_bytes") > 1e6
    assert value(metrics, "process_open_fds") > 5


def test_status_page_and_unknown_paths(service):
    status, page = http_get(f"{admin_url(service)}/")
    assert status == 200 and "<title>Tidewire status</title>" in page
    assert http_get(f"{admin_url(service)}/health")[0] == 404


@pytest.fixture(scope="module")
def lonely(instances):
    """An instance whose broker cannot be reached, logging in JSON."""
    return instances.start(f"{NAME}_lonely", settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}",
                                                       "CHECKPOINT_EVENTS_AMQP_URL": "amqp://guest:guest@127.0.0.1:1/%2f",
                                                       "TIDEWIRE_LOG_FORMAT": "json"})


def test_ready_answers_503_naming_the_broker_it_cannot_reach(lonely):
    status, body = wait_until(
        lambda: (lambda a: a if a[0] == 503 and "store" not in json.loads(a[1])["missing"] else None)(
            http_get(f"{admin_url(lonely)}/ready")), 20, "readiness without a broker")
    assert json.loads(body)["missing"] == ["broker"] and json.loads(body)["ready"] is False, body
    metrics = samples(http_get(f"{admin_url(lonely)}/metrics")[1])
    assert value(metrics, "tidewire_broker_connected") == 0 and value(metrics, "tidewire_store_answering") == 1


def test_the_json_log_has_one_object_per_line(lonely, instances):
    instances.stop(lonely)
    lines = lonely.log().splitlines()
    assert lines, "no log"
    for line in lines:
        record = json.loads(line)
        assert list(record) == ["timestamp", "level", "target", "message"], record
    assert any(json.loads(line)["message"].startswith("SSE Server running on PORT: ") for line in lines)


def stop_status(instance, timeout):
    """The exit status of an instance that is ending by itself; None if it goes on."""
    try:
        return instance.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def admin_get(instance, path, headers=None, method="GET"):
    """(status, headers, body) of one request to the admin listener."""
    connection = http.client.HTTPConnection(*instance.env["TIDEWIRE_ADMIN_LISTEN"].rsplit(":", 1), timeout=10)
    try:
        connection.request(method, path, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        connection.close()


def test_no_web_origin_is_answered(service):
    status, headers, _ = admin_get(service, "/metrics", {"Origin": "https://evil.example"})
    assert status == 200
    assert not [name for name in headers if name.startswith("access-control-")], headers


@pytest.mark.parametrize("host, allowed", [
    ("localhost", True), ("LOCALHOST:9464", True), ("127.0.0.1:9464", True), ("[::1]:9464", True),
    ("prometheus.internal:9464", True),  # listed in TIDEWIRE_ADMIN_HOSTS
    ("evil.example", False), ("evil.example:9464", False), ("127.0.0.1.evil.example", False), ("::1", False),
])
def test_only_local_listed_and_literal_hosts_are_answered(service, host, allowed):
    status, _, body = admin_get(service, "/metrics", {"Host": host})
    assert (status == 200) == allowed, (host, status, body[:200])
    if not allowed:
        assert status == 421 and b"tidewire_" not in body


def test_the_status_page_runs_under_a_policy_and_in_no_frame(service):
    port = service.env["TIDEWIRE_ADMIN_LISTEN"].rsplit(":", 1)[1]
    status, headers, page = admin_get(service, "/", {"Host": f"localhost:{port}"})
    assert status == 200
    assert headers["content-security-policy"].startswith("default-src 'self'; "), headers
    assert f"http://localhost:{service.port}" in headers["content-security-policy"]
    assert headers["x-frame-options"] == "DENY"
    assert b"<script>" not in page and b"<style>" not in page
    for resource, kind in (("/status.js", "text/javascript"), ("/status.css", "text/css")):
        status, headers, _ = admin_get(service, resource)
        assert status == 200 and headers["content-type"].startswith(kind), (resource, headers)


def test_head_is_answered_without_a_body(service):
    host, port = service.env["TIDEWIRE_ADMIN_LISTEN"].rsplit(":", 1)
    connection = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        for path in ("/", "/metrics", "/ready"):
            connection.request("HEAD", path)
            head = connection.getresponse()
            assert head.read() == b"" and int(head.getheader("Content-Length")) > 0, path
            # A body after the header would be read as the next answer's status line.
            connection.request("GET", "/status.css")
            after = connection.getresponse()
            assert after.status == 200 and after.read().startswith(b"  body"), path
    finally:
        connection.close()


def test_a_listener_off_loopback_is_warned_of(instances):
    exposed = instances.start(f"{NAME}_exposed", settings={"TIDEWIRE_ADMIN_LISTEN": f"0.0.0.0:{free_port()}"})
    assert "WARN tidewire::server: The admin listener is bound to 0.0.0.0, not a loopback address" in exposed.log(), \
        exposed.log()
    instances.stop(exposed)


def test_ready_drains_as_soon_as_a_stop_begins(instances, readers):
    draining = instances.start(f"{NAME}_draining", settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}"})
    ready_answer(draining)
    reader = SseReader(f"http://127.0.0.1:{draining.port}/events")
    readers.append(reader)
    wait_until(lambda: reader.comments > 0, 10, "the first heartbeat")
    draining.process.send_signal(signal.SIGTERM)
    status, body = wait_until(
        lambda: (lambda a: a if a[0] == 503 else None)(http_get(f"{admin_url(draining)}/ready")), 10,
        "readiness to say the instance is stopping")
    assert json.loads(body)["missing"] == ["stopping"] and json.loads(body)["ready"] is False, body
    # The open stream goes on through the grace period.
    assert reader.alive() and draining.process.poll() is None
    # Once it is gone the stop completes by itself, well before the 30 s grace.
    reader.close()
    assert stop_status(draining, 10) == 0, draining.log()[-4000:]
    instances.stop(draining)
