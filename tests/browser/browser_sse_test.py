#!/usr/bin/env python3
"""A real browser against the service: headless Chromium opens a page served from another
origin, which follows /events and /request/{addr} with EventSource; a broadcast must reach
the page. Bounded in time; exits non-zero on failure.

usage: browser_sse_test.py TIDEWIRE_BINARY SERVICES_ENV_FILE
"""
import contextlib
import functools
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket  # python3-websocket

HERE = pathlib.Path(__file__).resolve().parent
TOKEN = "browser-test-token"
ADDRESS = "BrowserAddr1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=0.2):
        return True
    return False


def services_env(path):
    values = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key] = value
    return values


class QuietPageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DevTools:
    """The smallest DevTools-protocol client: evaluate expressions in the page."""

    def __init__(self, port):
        targets = wait_until(lambda: self._pages(port), 20, "a Chromium page")
        self.ws = websocket.create_connection(targets[0]["webSocketDebuggerUrl"], timeout=10)
        self.next_id = 0

    @staticmethod
    def _pages(port):
        with contextlib.suppress(OSError, ValueError):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=1) as reply:
                return [t for t in json.load(reply) if t.get("type") == "page"]
        return None

    def evaluate(self, expression):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                                 "params": {"expression": expression, "returnByValue": True}}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                return message.get("result", {}).get("result", {}).get("value")


def main():
    binary, env_file = os.path.abspath(sys.argv[1]), sys.argv[2]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("chromium is not installed (scripts/install_deps.sh installs it)", file=sys.stderr)
        return 1
    mongodb_url = services_env(env_file)["TIDEWIRE_TEST_MONGODB_URL"]
    service_port, page_port, devtools_port = free_port(), free_port(), free_port()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tidewire-browser-"))
    processes = []
    try:
        service = subprocess.Popen(
            [binary], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env={"PATH": os.environ.get("PATH", ""), "PORT": str(service_port),
                 "CHECKPOINT_EVENTS_AMQP_URL": "amqp://guest:guest@127.0.0.1:1/%2f",
                 "CHECKPOINT_EVENTS_EXCHANGE": "checkpoints", "SSE_NOTIFICATIONS_QUEUE": "sse",
                 "ZEPHYX_RPC_URL": "http://127.0.0.1:1", "MONGODB_URL": mongodb_url,
                 "MONGODB_DATABASE": f"browser_{os.getpid()}", "BROADCAST_TOKEN": TOKEN})
        processes.append(service)
        wait_until(lambda: port_open(service_port), 20, "the service")

        handler = functools.partial(QuietPageHandler, directory=str(HERE))
        pages = http.server.ThreadingHTTPServer(("127.0.0.1", page_port), handler)
        threading.Thread(target=pages.serve_forever, daemon=True).start()

        url = (f"http://localhost:{page_port}/sse_page.html?service=http://127.0.0.1:{service_port}"
               f"&address={ADDRESS}")
        browser = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--user-data-dir={work / 'profile'}",
             f"--remote-debugging-port={devtools_port}", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(browser)

        page = DevTools(devtools_port)
        received = lambda: page.evaluate("JSON.stringify(window.received || [])") or "[]"
        wait_until(lambda: "events:open" in received() and "request:open" in received(), 30,
                   "both event sources to open")

        body = json.dumps({"message": json.dumps({"greeting_text": "hello browser"})}).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{service_port}/broadcast", data=body, method="POST",
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {TOKEN}"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            answer = json.load(reply)
        assert answer["allEventsClients"] == 1, answer

        entries = wait_until(
            lambda: [e for e in json.loads(received()) if e.startswith("events:{")], 20,
            "the broadcast to reach the page")
        item = json.loads(entries[0][len("events:"):])
        assert item["payload"] == {"greetingText": "hello browser"}, item
        errors = [e for e in json.loads(received()) if e.endswith(":error")]
        assert not errors, errors
        print("2 passed, 0 failed")
        return 0
    finally:
        for process in reversed(processes):
            with contextlib.suppress(ProcessLookupError):
                process.send_signal(signal.SIGINT if process is processes[0] else signal.SIGTERM)
        for process in processes:
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(timeout=10)
            if process.poll() is None:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
