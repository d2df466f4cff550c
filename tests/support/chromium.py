"""Headless Chromium for the browser tests, and the smallest DevTools-protocol client:
evaluate expressions in the page."""
import contextlib
import json
import shutil
import subprocess
import urllib.request

import websocket  # python3-websocket

from service_runner import wait_until


def start_chromium(url, profile_dir, devtools_port, flags=()):
    chromium = shutil.which("chromium")
    if chromium is None:
        raise AssertionError("chromium is not installed (scripts/install_deps.sh --test installs it)")
    return subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", f"--user-data-dir={profile_dir}",
         f"--remote-debugging-port={devtools_port}", *flags, url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class DevTools:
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
