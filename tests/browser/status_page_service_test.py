"""The status page of the admin listener in headless Chromium: the rendered page shows the
live figures of /metrics (its own /events connection among the open ones, the deliveries
consumed), the readiness of /ready, and the last events it follows on /events.
With TIDEWIRE_STATUS_SCREENSHOT=FILE.png it also saves a screenshot of the page."""
import base64
import json
import os
import pathlib

import pytest

from event_bodies import intent_event
from service_runner import free_port, http_get, publish, wait_until

NAME = f"status_{os.getpid()}"


@pytest.fixture(scope="module")
def service(instances):
    return instances.start(NAME, settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}"})


@pytest.fixture(scope="module")
def page(service, open_page):
    opened = open_page(f"http://{service.env['TIDEWIRE_ADMIN_LISTEN']}/")
    opened.text = lambda element_id: opened.evaluate(
        f"document.getElementById({json.dumps(element_id)}).textContent")
    return opened


def test_the_pages_own_connection_is_counted_like_any_other(service, page):
    wait_until(lambda: page.text("conn-all_events") == "1", 20, "the page's /events connection in its figures")
    status, body = http_get(f"http://127.0.0.1:{service.port}/health")
    assert json.loads(body)["connections"]["all_events"] == 1, body


def test_the_page_shows_the_service_ready(page):
    wait_until(lambda: page.text("ready") == "up" and page.text("broker") == "up" and page.text("store") == "up",
               30, "the page to show the service ready")


def test_the_page_follows_deliveries_and_the_last_events(service, page):
    wait_until(lambda: page.text("broker") == "up", 30, "the broker connected")
    publish(service.amqp_url, service.name, [intent_event(n) for n in range(3)])
    wait_until(lambda: page.text("deliveries") == "3", 20, "the consumed deliveries on the page")
    wait_until(lambda: page.evaluate("document.querySelectorAll('#events li').length") == 3, 20,
               "the last events on the page")
    dom = page.evaluate("document.documentElement.outerHTML")
    for expected in ('id="conn-all_events">1<', 'id="deliveries">3<', 'id="ready" class="state up">up<',
                     '"spanId":"scale-2"'):
        assert expected in dom, f"{expected} not in the rendered page"
    assert page.text("items-all_events") == "3"
    # The version and commit of the build, as /ready names them.
    ready = json.loads(http_get(f"http://{service.env['TIDEWIRE_ADMIN_LISTEN']}/ready")[1])
    assert page.text("version") == f"{ready['version']} ({ready['commit']})", page.text("version")
    if os.environ.get("TIDEWIRE_STATUS_SCREENSHOT"):
        page.ws.send(json.dumps({"id": 9999, "method": "Page.captureScreenshot", "params": {"format": "png"}}))
        while (answer := json.loads(page.ws.recv())).get("id") != 9999:
            pass
        pathlib.Path(os.environ["TIDEWIRE_STATUS_SCREENSHOT"]).write_bytes(base64.b64decode(answer["result"]["data"]))
