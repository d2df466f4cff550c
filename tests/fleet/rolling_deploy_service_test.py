"""A rolling deploy of a fleet of three behind the kit's nginx: numbered events at 20/s and
a broadcast every second while each instance in turn is stopped with SIGTERM and started
again. Clients through nginx (headless Chromium's EventSource, the Node `eventsource`
package and a curl client) on all three streams each receive exactly their stream's items,
once each and in order, with no reset; the collection holds each event once."""
import functools
import http.server
import json
import pathlib
import re
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pika
import pymongo
import pytest

from event_bodies import deposit_event, intent_event
from nginx_site import fleet_site_for_test, run_nginx
from resuming_client import ResumingClient
from service_runner import delete_queue, free_port, stop_process, wait_until

HERE = pathlib.Path(__file__).resolve().parent
SUPPORT = HERE.parent / "support"
RESUME_PAGE = HERE.parent / "resume" / "resume_page.html"
TOKEN = "rolling-token"


class NodeClient:
    """The Node `eventsource` client on the three streams: what it heard, by stream."""

    def __init__(self, base):
        self.heard = []
        self.process = subprocess.Popen(
            ["node", str(SUPPORT / "node_resume_client.mjs"), base, "events=/events", "request=/request/Req0",
             "user=/users/U"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.heard.append(json.loads(line))

    def items(self, stream):
        return [(h["id"], json.loads(h["data"])) for h in list(self.heard) if h["stream"] == stream and
                h["kind"] == "item"]

    def resets(self):
        return [h for h in list(self.heard) if h["kind"] == "reset"]

    def close(self):
        stop_process(self.process)


def page_items(page, stream):
    got = json.loads(page.evaluate(f"JSON.stringify(window.streams['{stream}'])") or "null")
    if got is None:
        return [], []
    return [(i, json.loads(d)) for i, d in got["items"]], got["resets"]


def numbers_of(items, prefix):
    """The names beginning with `prefix` (scale-<n>, tx-roll-<n>) in `items`, in order."""
    pattern = re.compile(f'"({re.escape(prefix)}\\d+)"')
    return [found.group(1) for _, item in items if (found := pattern.search(json.dumps(item)))]


class QuietPageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def page_server():
    """The resume page, served from another origin than the fleet's."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()),
                                             functools.partial(QuietPageHandler, directory=str(RESUME_PAGE.parent)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://localhost:{server.server_address[1]}"
    server.shutdown()


@pytest.fixture
def fleet_behind_nginx(instances, tmp_path):
    stream, exchange, database = (f"roll_{time.time_ns()}",) * 3
    ports = [free_port() for _ in range(3)]
    settings = {"TIDEWIRE_EVENT_STREAM": stream, "CHECKPOINT_EVENTS_EXCHANGE": exchange, "MONGODB_DATABASE": database,
                "TIDEWIRE_RESUME_RETENTION_SECONDS": "600"}
    started = [instances.start(f"roll_{i}", token=TOKEN, settings=settings, port=port) for i, port in enumerate(ports)]
    for instance in started:
        wait_until(lambda: "Reading the event stream" in instance.log(), 30, "the fleet's start")
    nginx_port, nginx = run_nginx(tmp_path / "nginx", None,
                                  site_of_port=lambda port: fleet_site_for_test(ports, port, tmp_path / "nginx"))
    yield started, settings, nginx_port
    stop_process(nginx)
    delete_queue(started[0].amqp_url, stream)


def test_a_rolling_deploy_resets_nobody_and_loses_or_repeats_nothing(fleet_behind_nginx, instances, open_page,
                                                                      page_server):
    fleet, settings, nginx_port = fleet_behind_nginx
    base = f"http://127.0.0.1:{nginx_port}"
    page = open_page(f"{page_server}/{RESUME_PAGE.name}?service={base}")
    node = NodeClient(base)
    curl = {name: ResumingClient(f"{base}{path}") for name, path in
            (("events", "/events"), ("request", "/request/Req0"), ("user", "/users/U"))}
    published, broadcasts = [], []
    flowing = threading.Event()
    flowing.set()

    def publish_all_along():
        connection = pika.BlockingConnection(pika.URLParameters(fleet[0].amqp_url))
        channel = connection.channel()
        n = 0
        while flowing.is_set():
            body = deposit_event("U", f"tx-roll-{n}") if n % 10 == 9 else intent_event(n)
            channel.basic_publish(settings["CHECKPOINT_EVENTS_EXCHANGE"], "", body.encode())
            published.append(n)
            n += 1
            connection.sleep(0.05)
        connection.close()

    def broadcast_all_along():
        n = 0
        while flowing.is_set():
            request = urllib.request.Request(
                f"{base}/broadcast", data=json.dumps({"message": f"roll {n}"}).encode(), method="POST",
                headers={"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"})
            try:
                with urllib.request.urlopen(request, timeout=10) as reply:
                    broadcasts.append((n, reply.status))
            except urllib.error.HTTPError as refused:
                broadcasts.append((n, refused.code))
            except OSError:
                broadcasts.append((n, 0))
            n += 1
            time.sleep(1)

    threads = [threading.Thread(target=publish_all_along, daemon=True),
               threading.Thread(target=broadcast_all_along, daemon=True)]
    try:
        wait_until(lambda: all(c.positions for c in curl.values()), 30, "the curl client's positions")
        wait_until(lambda: len([h for h in node.heard if h["kind"] == "position"]) >= 3, 30, "node's positions")
        for thread in threads:
            thread.start()
        time.sleep(3)
        for i in range(3):
            stopped = fleet[i]
            stopped.process.send_signal(signal.SIGTERM)
            assert stopped.process.wait(timeout=45) == 0, stopped.log()[-3000:]
            instances.running.remove(stopped)
            fleet[i] = instances.start(f"roll_{i}", token=TOKEN, settings=settings, port=stopped.port)
            wait_until(lambda: "Caught up with the event stream" in fleet[i].log() or
                       "Reading the event stream" in fleet[i].log(), 30, "the new process")
            time.sleep(3)
    finally:
        flowing.clear()
        for thread in threads:
            if thread.is_alive():
                thread.join(timeout=15)
    try:
        intents = [f"scale-{n}" for n in published if n % 10 != 9]
        requests = [f"scale-{n}" for n in published if n % 10 != 9 and n % 3 == 0]
        deposits = [f"tx-roll-{n}" for n in published if n % 10 == 9]
        # Every broadcast answered 200 was delivered; one answered otherwise may have been.
        confirmed = [f"roll {n}" for n, status in broadcasts if status == 200]
        assert len(confirmed) >= len(broadcasts) - 3, broadcasts

        def received(stream):
            got = {"curl": curl[stream].items, "node": node.items(stream), "chromium": page_items(page, stream)[0]}
            return got

        def complete():
            return all(numbers_of(items, "scale-") == intents for items in received("events").values()) and \
                all(numbers_of(items, "scale-") == requests for items in received("request").values()) and \
                all(numbers_of(items, "tx-roll-") == deposits for items in received("user").values())

        wait_until(complete, 90, "every client's items")
        # The clients did move: each came back at least once.
        assert all(c.connects > 1 for c in curl.values())
        assert len([h for h in node.heard if h["kind"] == "open"]) > 3
        for stream in ("events", "request", "user"):
            for who, items in received(stream).items():
                ids = [i for i, _ in items]
                assert len(ids) == len(set(ids)), (stream, who, "an item came twice")
        for who, items in received("events").items():
            payloads = [item.get("payload") for _, item in items]
            said = [p for p in payloads if isinstance(p, str) and p.startswith("roll ")]
            assert len(said) == len(set(said)), (who, "a broadcast came twice")
            assert set(confirmed) <= set(said), (who, sorted(set(confirmed) - set(said)))
        assert all(c.resets == [] for c in curl.values()), {n: c.resets for n, c in curl.items()}
        assert node.resets() == []
        assert all(page_items(page, stream)[1] == [] for stream in ("events", "request", "user"))
        assert all(c.server_errors() == [] for c in curl.values())
        events = pymongo.MongoClient(fleet[0].mongodb_url)[settings["MONGODB_DATABASE"]]["os_events"]
        stored = [d["event_message_id"] for d in events.find({}, {"event_message_id": 1})]
        assert len(stored) == len(set(stored))
        assert len(stored) >= len(published) + len(confirmed)
    finally:
        node.close()
        for client in curl.values():
            client.close()
