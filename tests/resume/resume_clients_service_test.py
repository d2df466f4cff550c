"""Resuming with clients nobody here wrote: headless Chromium's native EventSource on the
three streams, and the Node `eventsource` package on one, through the deployment kit's
nginx site and a relay that cuts connections on command, while numbered events are
published to a service with resume on (a fleet of one on an event stream of its own),
the service restarts (events published while it is away; what the clients missed is
replayed from the stream), and stops with SIGTERM. Each must end with exactly the items of
its stream, in order, once each; a forged id gets one `unknown` reset."""
import functools
import http.server
import json
import pathlib
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from cutting_relay import CuttingRelay  # noqa: E402
from event_bodies import deposit_event, intent_event  # noqa: E402
from nginx_site import run_nginx  # noqa: E402
from resuming_client import seq_of, wait_handled  # noqa: E402
from service_runner import publish, stop_process, wait_until  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parents[1] / "examples"
NAME = "resume_clients"


def numbered(n):
    """Event n: an intent event for Req{n % 3} when n is even, a deposit of user U when odd."""
    return intent_event(n) if n % 2 == 0 else deposit_event("U", f"tx-{n}")


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(HERE)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://localhost:{server.server_address[1]}"
    server.shutdown()


class Deployment:
    """The service behind nginx behind the relay; restartable on the same port."""

    def __init__(self, instances):
        self.instances = instances
        self.settings = instances.resume_settings(NAME)
        self.service = instances.start(NAME, settings=self.settings)
        self.nginx_port, self.nginx = run_nginx(self.service.work / "nginx", self.service.port)
        self.relay = CuttingRelay(self.nginx_port)
        self.published = 0

    def publish(self, numbers):
        numbers = list(numbers)
        publish(self.service.amqp_url, self.service.name, [numbered(n) for n in numbers])
        self.published += len(numbers)

    def restart(self, while_away=()):
        # Every event handled before the stop: the new process reads on after them, so the
        # clients get what they missed of them replayed from the stream, and those
        # published while it is away live.
        wait_handled(self.service, self.published)
        self.instances.stop(self.service)
        self.publish(while_away)
        self.service = self.instances.start(NAME, settings=self.settings, port=self.service.port)

    def close(self):
        self.relay.close()
        stop_process(self.nginx, signal.SIGQUIT)


def counts(state, node_lines, node_errors):
    """What each client has, for a failure's message."""
    return ({name: {k: (len(v) if isinstance(v, list) else v) for k, v in s.items()} for name, s in state.items()},
            len(node_lines), node_errors[-5:])


def expect_exact(streams, numbers):
    """`streams`: name -> list of (id, data) received; each holds exactly its items."""
    want = {
        "events": len(numbers),
        "request": [f"scale-{n}" for n in numbers if n % 2 == 0 and n % 3 == 0],
        "user": [f"tx-{n}" for n in numbers if n % 2 == 1],
    }
    got_request = [json.loads(d)["span_id"] for _, d in streams["request"]]
    got_user = [json.loads(d)["external_chain_deposit_tx_hash"] for _, d in streams["user"]]
    assert got_request == want["request"]
    assert got_user == want["user"]
    payloads = [d for _, d in streams["events"]]
    assert len(payloads) == want["events"] and len(set(payloads)) == want["events"]
    for name, items in streams.items():
        seqs = [seq_of(i) for i, _ in items]
        assert all(a < b for a, b in zip(seqs, seqs[1:])), name


def test_chromium_and_node_miss_nothing_across_cuts_a_restart_and_a_stop(instances, page_server, open_page):
    deployment = Deployment(instances)
    base = f"https://localhost:{deployment.relay.port}"
    node = subprocess.Popen(["node", str(EXAMPLES / "node" / "follow-deposits.mjs"), base, "U"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={"PATH": "/usr/bin:/bin", "NODE_TLS_REJECT_UNAUTHORIZED": "0"})
    node_lines = []
    threading.Thread(target=lambda: [node_lines.append(line) for line in node.stdout], daemon=True).start()
    node_errors = []
    threading.Thread(target=lambda: [node_errors.append(line) for line in node.stderr], daemon=True).start()
    try:
        page = open_page(f"{page_server}/resume_page.html?service={base}&forged=abc123-d1-1-0123456789ab",
                         flags=("--ignore-certificate-errors",))
        streams = lambda: json.loads(page.evaluate("JSON.stringify(window.streams || {})") or "{}")
        wait_until(lambda: all(streams().get(s, {}).get("positions") for s in ("events", "request", "user")), 30,
                   "the page's three positions")
        wait_until(lambda: any(line.startswith("connected") for line in node_errors), 20, "the Node client")
        rng = random.Random(11)
        numbers = list(range(1, 201))
        page_streams = ("events", "request", "user", "forged")

        def opens():
            """How often each client has connected: the page's streams and the Node client."""
            state = streams()
            return {**{name: state[name]["opens"] for name in page_streams},
                    "node": sum(1 for line in node_errors if line.startswith("connected"))}

        # 20 cuts, each of every client's connection, at random points once all of them came
        # back (a browser comes back after its 3 s retry): the events published meanwhile
        # reach them by replay, and a cut may fall in a replay.
        before_cut = {name: 0 for name in opens()}
        for start in range(0, 120, 6):
            deployment.publish(numbers[start:start + 6])
            wait_until(lambda: all(now > before_cut[name] for name, now in opens().items()), 30,
                       f"every client back after the cut (before it: {before_cut})")
            time.sleep(rng.random() * 0.5)
            before_cut = opens()
            deployment.relay.cut()
        deployment.restart(while_away=numbers[120:160])
        deployment.publish(numbers[160:])
        want_user = sum(1 for n in numbers if n % 2)
        want_request = sum(1 for n in numbers if n % 6 == 0)
        try:
            wait_until(lambda: len(streams()["user"]["items"]) >= want_user and len(node_lines) >= want_user
                       and len(streams()["request"]["items"]) >= want_request
                       and len(streams()["events"]["items"]) >= len(numbers), 60, "every item at both clients")
        except AssertionError as failure:
            raise AssertionError(f"{failure}: {counts(streams(), node_lines, node_errors)}") from None
        time.sleep(1)
        state = streams()
        expect_exact({name: state[name]["items"] for name in ("events", "request", "user")}, numbers)
        assert [json.loads(line)["external_chain_deposit_tx_hash"] for line in node_lines] == \
            [f"tx-{n}" for n in numbers if n % 2]
        assert all(not state[name]["resets"] for name in ("events", "request", "user")), state
        assert state["forged"]["resets"] == ["unknown"]
        # Every cut met connections, and every client lost its connection at each one.
        assert deployment.relay.cuts == 20, (deployment.relay.cuts, deployment.relay.connections_cut)
        assert all(state[name]["errors"] >= 20 for name in page_streams), state
        assert sum(1 for line in node_errors if line.startswith("connection lost")) >= 20, node_errors[-5:]

        # A SIGTERM stop: the streams are closed with a retry, and after the new start the
        # clients come back and get what was published while the service was away.
        deployment.service.process.send_signal(signal.SIGTERM)
        assert deployment.service.process.wait(timeout=45) == 0
        instances.running.remove(deployment.service)
        deployment.publish(range(201, 211))
        deployment.service = instances.start(NAME, settings=deployment.settings, port=deployment.service.port)
        numbers += list(range(201, 211))
        want_user = sum(1 for n in numbers if n % 2)
        want_request = sum(1 for n in numbers if n % 6 == 0)
        # Each stream comes back after its own retry (2 to 5 s): all of them are awaited.
        wait_until(lambda: len(streams()["user"]["items"]) >= want_user and len(node_lines) >= want_user
                   and len(streams()["request"]["items"]) >= want_request
                   and len(streams()["events"]["items"]) >= len(numbers), 60, "the items after the stop")
        time.sleep(1)
        state = streams()
        expect_exact({name: state[name]["items"] for name in ("events", "request", "user")}, numbers)
        assert len(node_lines) == want_user
    finally:
        node.terminate()
        node.wait(timeout=10)
        deployment.close()
