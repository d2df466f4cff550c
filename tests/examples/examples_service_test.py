"""The client examples a user starts from, against a real instance: the Node script (the
`eventsource` package from npm) and the browser page (headless Chromium) each show a
user's deposits, and come back by themselves after the service restarts."""
import functools
import http.server
import json
import os
import pathlib
import queue
import subprocess
import threading

import pytest

from event_bodies import deposit_event
from service_runner import publish, wait_until

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
USER = "ExampleUser1"


class Restartable:
    """One instance that can be restarted on its port, with the same queue and store."""

    def __init__(self, instances, name):
        self.instances, self.name = instances, name
        self.current = instances.start(name)

    def restart(self):
        port = self.current.port
        self.instances.stop(self.current)
        self.current = self.instances.start(self.name, port=port)

    def publish_deposit(self, tx_hash, amount):
        # The queue is declared and bound here too: nothing is lost before the consumer binds.
        publish(self.current.amqp_url, self.current.name, [deposit_event(USER, tx_hash, amount)],
                queue=self.current.name)


@pytest.fixture(scope="module")
def service(instances):
    return Restartable(instances, f"examples_{os.getpid()}")


class Lines:
    """The lines a process writes to one of its pipes, as they come."""

    def __init__(self, pipe):
        self.queue, self.seen = queue.Queue(), []
        threading.Thread(target=lambda: [self.queue.put(line.rstrip("\n")) for line in pipe], daemon=True).start()

    def wait_for(self, predicate, count, timeout, what):
        """The lines that match `predicate`, once there are `count` of them."""
        def found():
            while not self.queue.empty():
                self.seen.append(self.queue.get())
            matching = [line for line in self.seen if predicate(line)]
            return matching if len(matching) >= count else None
        return wait_until(found, timeout, f"{what} (seen: {self.seen[-10:]})")


def test_the_node_example_prints_deposits_and_comes_back_after_a_restart(service):
    script = EXAMPLES / "node" / "follow-deposits.mjs"
    assert (EXAMPLES / "node" / "node_modules" / "eventsource").is_dir(), "scripts/install_deps.sh --test installs it"
    follower = subprocess.Popen(["node", str(script), f"http://127.0.0.1:{service.current.port}", USER],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = Lines(follower.stdout), Lines(follower.stderr)
        connected = lambda line: line.startswith("connected to ")
        err.wait_for(connected, 1, 20, "the script to connect")
        service.publish_deposit("0xnode1", "11")
        first = out.wait_for(lambda line: True, 1, 20, "the first deposit")
        assert json.loads(first[0])["amount"] == "11" and json.loads(first[0])["zephyx_account_address"] == USER

        service.restart()
        err.wait_for(connected, 2, 30, "the script to come back by itself")
        service.publish_deposit("0xnode2", "22")
        deposits = out.wait_for(lambda line: True, 2, 20, "the deposit after the restart")
        assert [json.loads(line)["amount"] for line in deposits] == ["11", "22"], deposits
        assert follower.poll() is None, "the script ended"
    finally:
        follower.terminate()
        assert follower.wait(timeout=10) == 0


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def example_pages():
    """The browser example, served from its own origin."""
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(EXAMPLES / "browser")))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://localhost:{server.server_address[1]}"
    server.shutdown()


def test_the_browser_example_lists_deposits_and_comes_back_after_a_restart(service, example_pages, open_page):
    page = open_page(f"{example_pages}/deposits.html?service=http://127.0.0.1:{service.current.port}&user={USER}")
    state = lambda: page.evaluate("document.getElementById('state').textContent")
    opened = lambda: page.evaluate("window.connections")
    rows = lambda: json.loads(page.evaluate(
        "JSON.stringify([...document.querySelectorAll('#deposits tr')].map(r => r.cells[1].textContent))") or "[]")
    wait_until(lambda: state() == "open" and opened() == 1, 20, "the page's stream to open")
    service.publish_deposit("0xpage1", "33")
    wait_until(lambda: rows() == ["33"], 20, "the first deposit on the page")

    service.restart()
    wait_until(lambda: state() == "open" and opened() == 2, 30, "the page to reconnect by itself")
    service.publish_deposit("0xpage2", "44")
    wait_until(lambda: rows() == ["44", "33"], 20, "the second deposit on top")
    assert page.evaluate("document.getElementById('user').textContent") == USER
