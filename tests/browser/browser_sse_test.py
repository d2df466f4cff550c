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
import subprocess
import sys
import tempfile
import threading
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
from service_runner import free_port, port_open, services_env, wait_until  # noqa: E402
from chromium import DevTools, start_chromium  # noqa: E402

TOKEN = "browser-test-token"
ADDRESS = "BrowserAddr1"


class QuietPageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    binary, env_file = os.path.abspath(sys.argv[1]), sys.argv[2]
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
        browser = start_chromium(url, work / "profile", devtools_port)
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
