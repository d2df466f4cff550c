"""A real browser against the service: headless Chromium opens a page served from another
origin, which follows /events and /request/{addr} with EventSource; a broadcast must reach
the page."""
import functools
import http.server
import json
import os
import pathlib
import threading
import urllib.request

import pytest

from service_runner import SseReader, free_port, http_get, wait_until

HERE = pathlib.Path(__file__).resolve().parent
TOKEN = "browser-test-token"
ADDRESS = "BrowserAddr1"


class QuietPageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def page_server():
    """This folder's pages, served on another port than the service's: another origin."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()),
                                             functools.partial(QuietPageHandler, directory=str(HERE)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://localhost:{server.server_address[1]}"
    server.shutdown()


@pytest.fixture(scope="module")
def service(instances):
    return instances.start(f"browser_{os.getpid()}", token=TOKEN)


@pytest.fixture(scope="module")
def page(service, page_server, open_page):
    """The SSE page, following /events and /request/ADDRESS of the service."""
    opened = open_page(f"{page_server}/sse_page.html?service=http://127.0.0.1:{service.port}&address={ADDRESS}")
    opened.received = lambda: json.loads(opened.evaluate("JSON.stringify(window.received || [])") or "[]")
    return opened


def test_both_event_sources_open_across_origins(page):
    wait_until(lambda: {"events:open", "request:open"} <= set(page.received()), 30, "both event sources to open")
    errors = [e for e in page.received() if e.endswith(":error")]
    assert not errors, errors


def test_a_broadcast_reaches_the_page(service, page):
    wait_until(lambda: "events:open" in page.received(), 30, "the /events source to open")
    body = json.dumps({"message": json.dumps({"greeting_text": "hello browser"})}).encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{service.port}/broadcast", data=body, method="POST",
        headers={"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        answer = json.load(reply)
    assert answer["allEventsClients"] == 1, answer
    entries = wait_until(lambda: [e for e in page.received() if e.startswith("events:{")], 20,
                         "the broadcast to reach the page")
    item = json.loads(entries[0][len("events:"):])
    assert item["payload"] == {"greetingText": "hello browser"}, item
    errors = [e for e in page.received() if e.endswith(":error")]
    assert not errors, errors


def test_a_page_refused_at_the_connection_cap_gets_in_once_there_is_room(instances, page_server, open_page):
    capped = instances.start(f"browser_cap_{os.getpid()}", token=TOKEN,
                             settings={"TIDEWIRE_MAX_CONNECTIONS": "2",
                                       "TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}"})
    holders = [SseReader(f"http://127.0.0.1:{capped.port}/events") for _ in range(2)]
    try:
        wait_until(lambda: all(h.comments > 0 for h in holders), 10, "the two connections the cap allows")
        page = open_page(f"{page_server}/sse_page.html?service=http://127.0.0.1:{capped.port}&address={ADDRESS}")
        received = lambda: json.loads(page.evaluate("JSON.stringify(window.received || [])") or "[]")
        wait_until(lambda: "events:error" in received() and "request:error" in received(), 20,
                   "both sources refused at the cap")
        for holder in holders:
            holder.close()
        # No reload: the browser's own retries get in.
        wait_until(lambda: {"events:open", "request:open"} <= set(received()), 30, "both sources in after the cap")
        states = page.evaluate("JSON.stringify([all.readyState, request.readyState])")
        assert json.loads(states) == [1, 1], states
        status, metrics = http_get(f"http://{capped.env['TIDEWIRE_ADMIN_LISTEN']}/metrics")
        refused = [line for line in metrics.splitlines() if line.startswith("tidewire_connections_refused_total ")]
        assert refused and float(refused[0].split()[1]) >= 2, refused
    finally:
        for holder in holders:
            holder.close()
        instances.stop(capped)


def test_with_an_origin_allow_list_only_a_listed_origin_reads_the_streams(instances, page_server, open_page):
    """The same page from two origins (localhost and 127.0.0.1 are different origins): the
    listed one receives a broadcast, the other is refused by the browser itself."""
    page_port = page_server.rsplit(":", 1)[1]
    allowed, other = f"http://localhost:{page_port}", f"http://127.0.0.1:{page_port}"
    listed = instances.start(f"browser_origins_{os.getpid()}", token=TOKEN,
                             settings={"TIDEWIRE_ALLOWED_ORIGINS": f"https://app.example, {allowed}"})
    try:
        assert f"Cross-origin answers only for the origins in TIDEWIRE_ALLOWED_ORIGINS: https://app.example, " \
               f"{allowed}" in listed.log(), listed.log()
        pages = {origin: open_page(f"{origin}/sse_page.html?service=http://127.0.0.1:{listed.port}&address={ADDRESS}")
                 for origin in (allowed, other)}
        received = {origin: (lambda p: lambda: json.loads(p.evaluate("JSON.stringify(window.received || [])")
                                                           or "[]"))(page)
                    for origin, page in pages.items()}
        wait_until(lambda: {"events:open", "request:open"} <= set(received[allowed]()), 30,
                   "the allowed page's sources to open")
        # The other page's sources fail and stay closed: a refused CORS check is final.
        wait_until(lambda: {"events:error", "request:error"} <= set(received[other]()), 30,
                   "the other page's sources to be refused")
        assert json.loads(pages[other].evaluate("JSON.stringify([all.readyState, request.readyState])")) == [2, 2]

        body = json.dumps({"message": "for listed pages"}).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{listed.port}/broadcast", data=body, method="POST",
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            json.load(reply)
        wait_until(lambda: any(e.startswith("events:{") for e in received[allowed]()), 20,
                   "the broadcast at the allowed page")
        assert not [e for e in received[other]() if e.startswith(("events:{", "request:{"))], received[other]()
        assert "events:open" not in received[other]() and "request:open" not in received[other]()
    finally:
        instances.stop(listed)
