"""The service held to its API description, docs/openapi.yaml, by checkers nobody here
wrote: openapi-spec-validator checks the description, Schemathesis generates requests for
/health and /broadcast against a running instance (real RabbitMQ and FerretDB) and checks
every answer against it; the streams (whose bodies never end) and unknown routes are
checked here against the same description."""
import http.client
import json
import os
import pathlib
import random
import re
import subprocess

import pytest
import yaml

from event_bodies import deposit_event, intent_event
from service_runner import publish

ROOT = pathlib.Path(__file__).resolve().parents[2]
DESCRIPTION = ROOT / "docs" / "openapi.yaml"
TOOLS = ROOT / ".tools" / "venv" / "bin"
TOKEN = "openapi-test-token"


@pytest.fixture(scope="module")
def description():
    return yaml.safe_load(DESCRIPTION.read_text())


@pytest.fixture(scope="module")
def service(instances):
    return instances.start(f"openapi_{os.getpid()}", token=TOKEN)


def tool(name):
    path = TOOLS / name
    assert path.exists(), f"{path} is missing: scripts/install_deps.sh --test installs the pinned checkers"
    return str(path)


def test_the_description_is_valid_openapi_3_1_of_this_version(description):
    checked = subprocess.run([tool("openapi-spec-validator"), str(DESCRIPTION)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert description["openapi"] == "3.1.0"
    version = re.search(r"project\(tidewire VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert description["info"]["version"] == version


def test_schemathesis_finds_no_answer_outside_the_description(service, tmp_path):
    """Every check Schemathesis has (status codes, content types, headers, bodies against
    their schemas, no 5xx, refused auth, negative data refused), on generated requests; but
    one: a method a path does not have is answered 404 like any unknown route, not 405
    (checked by the next test)."""
    run = subprocess.run(
        [tool("st"), "run", str(DESCRIPTION), "--url", f"http://127.0.0.1:{service.port}",
         "--include-path-regex", "^/(health|broadcast)$", "--checks", "all", "--exclude-checks", "unsupported_method",
         "-H", f"Authorization: Bearer {TOKEN}", "--max-examples", "200", "--seed", "20261216",
         "--request-timeout", "10", "--workers", "2", "--no-color",
         "--report", "junit", "--report-dir", str(tmp_path)],
        capture_output=True, text=True, timeout=150, cwd=tmp_path)
    assert run.returncode == 0, run.stdout[-12000:] + run.stderr[-4000:]
    assert "No issues found" in run.stdout, run.stdout[-4000:]


def raw_request(port, method, target, headers=None, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        connection.close()


def test_unknown_routes_and_methods_are_the_described_404(service, description):
    # Described as a 404 with no content.
    assert "content" not in description["components"]["responses"]["NotFound"]
    generator = random.Random(20261216)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-._~%/"
    targets = ["/", "/event", "/events/", "/health/", "/request/", "/users/", "/users/a/b", "/broadcast/x",
               "/%2e%2e/health", "/metrics", "/ready"]
    targets += ["/" + "".join(generator.choice(alphabet) for _ in range(generator.randint(1, 40))) for _ in range(60)]
    methods = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"]
    described = {(path, method.upper()) for path, item in description["paths"].items() for method in item}
    for target in targets:
        method = generator.choice(methods)
        if (target, method) in described or re.fullmatch(r"/(request|users)/[^/]+", target) and method == "GET":
            continue
        status, _, body = raw_request(service.port, method, target)
        assert (status, body) == (404, b""), (method, target, status, body)
    # Described paths with methods they do not have.
    for path, item in description["paths"].items():
        concrete = path.replace("{request_account_address}", "A").replace("{zephyx_account_address}", "U")
        for method in ("PUT", "DELETE", "PATCH") + (("GET",) if "get" not in item else ("POST",)):
            status, _, body = raw_request(service.port, method, concrete)
            assert (status, body) == (404, b""), (method, concrete, status, body)


class Stream:
    """One stream read raw: its status and headers, then its chunks one by one."""

    def __init__(self, port, target, headers):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.connection.request("GET", target, headers=headers)
        self.reply = self.connection.getresponse()
        self.pending = ""

    def next_chunk(self):
        while "\n\n" not in self.pending:
            piece = self.reply.read1(65536).decode()
            assert piece, f"the stream ended; unfinished: {self.pending!r}"
            self.pending += piece
        chunk, self.pending = self.pending.split("\n\n", 1)
        return chunk + "\n\n"

    def close(self):
        self.connection.close()


def resolved(description, node, kind):
    return description["components"][kind][node["$ref"].rsplit("/", 1)[1]] if "$ref" in node else node


def test_the_streams_answer_as_described(service, description):
    """Status, media type, the required headers' values, and each chunk one of the
    described kinds: a heartbeat first, then an item."""
    cases = [
        ("/events", "/events", intent_event(1)),
        ("/request/{request_account_address}", "/request/Req0", intent_event(3)),  # request account Req0
        ("/users/{zephyx_account_address}", "/users/UserOne", deposit_event("UserOne", "0xabc")),
    ]
    for path, target, message in cases:
        answer = resolved(description, description["paths"][path]["get"]["responses"]["200"], "responses")
        stream = Stream(service.port, target, {"Origin": "https://page.example"})
        try:
            assert stream.reply.status == 200, (target, stream.reply.status)
            media_type, = answer["content"]
            assert stream.reply.getheader("Content-Type") == media_type, target
            for name, header in answer["headers"].items():
                header = resolved(description, header, "headers")
                value = stream.reply.getheader(name)
                assert value is not None or not header.get("required"), (target, name)
                if value is not None and "const" in header["schema"]:
                    assert value == header["schema"]["const"], (target, name, value)
            assert stream.reply.getheader("Access-Control-Allow-Origin") == "https://page.example", target
            kinds = {kind["kind"]: re.compile(kind["pattern"], re.S)
                     for kind in answer["content"][media_type]["x-sse-chunks"]}
            first = stream.next_chunk()
            assert kinds["heartbeat"].match(first), (target, first)
            publish(service.amqp_url, service.name, [message], queue=service.name)
            item = stream.next_chunk()
            assert kinds["item"].match(item), (target, item)
            assert isinstance(json.loads(item[len("data: "):]), dict), item
        finally:
            stream.close()


def test_resume_mode_streams_answer_as_described(instances, description):
    """With resume on (in a fleet, as resume is): a heartbeat, then the position (or a reset
    for an id of nobody's), then items with their ids, each of the described kinds."""
    name = f"openapi_resume_{os.getpid()}"
    resuming = instances.start(name, token=TOKEN, settings=instances.resume_settings(name))
    answer = resolved(description, description["paths"]["/events"]["get"]["responses"]["200"], "responses")
    kinds = {kind["kind"]: re.compile(kind["pattern"], re.S)
             for kind in answer["content"]["text/event-stream"]["x-sse-chunks"]}
    cases = [
        ("/events?last-event-id=", {}, "position", intent_event(5)),
        ("/request/Req0?last-event-id=", {}, "position", intent_event(6)),
        ("/users/UserTwo", {"Last-Event-ID": "nobody-s-id"}, "reset", deposit_event("UserTwo", "0xdef")),
    ]
    for target, headers, begins, message in cases:
        stream = Stream(resuming.port, target, headers)
        try:
            assert stream.reply.status == 200, target
            assert kinds["heartbeat"].match(stream.next_chunk()), target
            first = stream.next_chunk()
            assert kinds[begins].match(first), (target, first)
            publish(resuming.amqp_url, resuming.name, [message])
            item = stream.next_chunk()
            assert kinds["item-with-id"].match(item), (target, item)
        finally:
            stream.close()
