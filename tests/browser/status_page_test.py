#!/usr/bin/env python3
"""The status page of the admin listener in headless Chromium: the rendered page shows the
live figures of /metrics (its own /events connection among the open ones, the deliveries
consumed), the readiness of /ready, and the last events it follows on /events.
With TIDEWIRE_STATUS_SCREENSHOT=FILE.png it also saves a screenshot of the page.

usage: status_page_test.py TIDEWIRE_BINARY SERVICES_ENV_FILE
"""
import base64
import json
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
sys.path.insert(0, str(HERE.parent / "process"))
from service_runner import Tidewire, free_port, http_get, publish, stop_process, wait_until  # noqa: E402
from chromium import DevTools, start_chromium  # noqa: E402
from two_instances_test import intent_event  # noqa: E402


def main():
    binary, env_file = sys.argv[1], sys.argv[2]
    admin_port, devtools_port = free_port(), free_port()
    name = f"status_{os.getpid()}"
    service, browser = None, None
    try:
        service = Tidewire(binary, env_file, name, settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{admin_port}"})
        browser = start_chromium(f"http://127.0.0.1:{admin_port}/", service.work / "profile", devtools_port)
        page = DevTools(devtools_port)
        text = lambda element_id: page.evaluate(f"document.getElementById({json.dumps(element_id)}).textContent")

        # The page's own /events connection is a client like any other.
        wait_until(lambda: text("conn-all_events") == "1", 20, "the page's /events connection in its figures")
        status, body = http_get(f"http://127.0.0.1:{service.port}/health")
        assert json.loads(body)["connections"]["all_events"] == 1, body
        wait_until(lambda: text("ready") == "up" and text("broker") == "up" and text("store") == "up", 30,
                   "the page to show the service ready")

        publish(service.amqp_url, name, [intent_event(n) for n in range(3)])
        wait_until(lambda: text("deliveries") == "3", 20, "the consumed deliveries on the page")
        wait_until(lambda: page.evaluate("document.querySelectorAll('#events li').length") == 3, 20,
                   "the last events on the page")
        dom = page.evaluate("document.documentElement.outerHTML")
        for expected in ('id="conn-all_events">1<', 'id="deliveries">3<', 'id="ready" class="state up">up<',
                         '"spanId":"scale-2"'):
            assert expected in dom, f"{expected} not in the rendered page"
        assert text("items-all_events") == "3" and text("version") not in ("", "-")
        if os.environ.get("TIDEWIRE_STATUS_SCREENSHOT"):
            page.ws.send(json.dumps({"id": 9999, "method": "Page.captureScreenshot", "params": {"format": "png"}}))
            while (answer := json.loads(page.ws.recv())).get("id") != 9999:
                pass
            pathlib.Path(os.environ["TIDEWIRE_STATUS_SCREENSHOT"]).write_bytes(
                base64.b64decode(answer["result"]["data"]))
        print("the status page shows the live figures, readiness and the last events")
        return 0
    finally:
        if browser is not None:
            stop_process(browser)
        if service is not None:
            service.stop()


if __name__ == "__main__":
    sys.exit(main())
