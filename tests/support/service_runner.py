"""Helpers for the tests that drive the service binary from Python: free ports, waiting,
the services' settings written by scripts/services.sh, the service process itself, an
independent AMQP publisher (pika, from amqp_publish) and SSE readers (curl). Every wait is bounded.

The broker and the store keep their data from one run to the next (and after a failed
one): every exchange, queue and database a run makes is named with `run_name`, so that
nothing a run finds was left there by another."""
import atexit
import contextlib
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request
import uuid

import pika

from amqp_publish import publish  # noqa: F401 (offered to the tests)
from listening import free_port, listens  # noqa: F401 (offered to the tests)


# Tells this run's exchanges, queues and databases from those of every other run.
RUN = uuid.uuid4().hex[:8]

# How often a start is tried again on new ports when a port picked free was taken meanwhile.
START_ATTEMPTS = 4


def run_name(name):
    """`name` for this run only: the exchange, queue or database of that name in this run."""
    return f"{name}_{RUN}"


def delete_queue(amqp_url, name):
    """Deletes the queue or stream `name` of the broker, whatever it holds."""
    connection = pika.BlockingConnection(pika.URLParameters(amqp_url))
    try:
        connection.channel().queue_delete(name)
    finally:
        connection.close()


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def services_env(path):
    values = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key] = value
    return values


def http_get(url, timeout=5):
    """(status, body) of a GET; error statuses are answers too."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def broadcast(port, token, message, host="127.0.0.1", scheme="http", context=None):
    body = json.dumps({"message": message}).encode()
    request = urllib.request.Request(f"{scheme}://{host}:{port}/broadcast", data=body, method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(request, timeout=10, context=context) as reply:
        return json.load(reply)


def stop_process(process, how=signal.SIGTERM, timeout=10):
    """Asks the process to end with `how`, then kills it after `timeout` seconds; returns
    its exit status."""
    if process.poll() is None:
        process.send_signal(how)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(timeout=timeout)
    if process.poll() is None:
        process.kill()
        process.wait()
    return process.returncode


class Tidewire:
    """The service on a free port (or `port`, to come back where clients look for it) with
    the test services' broker and store; stopped with SIGINT. `name` (made this run's own
    by `run_name`, as `self.name`) names its exchange, queue and database unless `settings`
    say otherwise.

    It counts as started once the process itself listens on its port (and on the admin
    listener's, when `TIDEWIRE_ADMIN_LISTEN` names one): anything else on a port picked free
    is not taken for the service. When a port picked free was taken before the service
    bound it, the start is tried again on new ones (the admin address too: read it back
    from `env`)."""

    def __init__(self, binary, env_file, name, token="test-token", settings=None, work=None, port=None):
        services = services_env(env_file)
        self.name = run_name(name)
        self.token = token
        if work is None:
            # Its own folder (the log, a browser's profile) goes when the test process ends;
            # the log is still there for the test's checks after stop().
            work = tempfile.mkdtemp(prefix=f"tidewire-{name}-")
            atexit.register(shutil.rmtree, work, ignore_errors=True)
        self.work = pathlib.Path(work)
        self.amqp_url = services["TIDEWIRE_TEST_AMQP_URL"]
        self.mongodb_url = services["TIDEWIRE_TEST_MONGODB_URL"]
        self.env = {"PATH": os.environ.get("PATH", ""), "NO_COLOR": "1",
                    "TIDEWIRE_LOG": "info", "CHECKPOINT_EVENTS_AMQP_URL": self.amqp_url,
                    "CHECKPOINT_EVENTS_EXCHANGE": self.name, "SSE_NOTIFICATIONS_QUEUE": self.name,
                    "ZEPHYX_RPC_URL": "http://127.0.0.1:1", "MONGODB_URL": self.mongodb_url,
                    "MONGODB_DATABASE": self.name, "BROADCAST_TOKEN": token,
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1")}
        self.env.update(settings or {})
        self.log_path = self.work / f"{name}.log"
        self._start(binary, port)

    def _admin_port(self):
        admin = self.env.get("TIDEWIRE_ADMIN_LISTEN", "")
        port = admin.rsplit(":", 1)[1] if ":" in admin else ""
        return int(port) if port.isdigit() and int(port) else None

    def _start(self, binary, port):
        for attempt in range(START_ATTEMPTS):
            self.port = port or free_port()
            self.env["PORT"] = str(self.port)
            if attempt and self._admin_port():
                host = self.env["TIDEWIRE_ADMIN_LISTEN"].rsplit(":", 1)[0]
                self.env["TIDEWIRE_ADMIN_LISTEN"] = f"{host}:{free_port()}"
            wanted = [self.port] + ([self._admin_port()] if self._admin_port() else [])
            with open(self.log_path, "w") as log:
                self.process = subprocess.Popen([os.path.abspath(binary)], cwd=self.work, env=self.env,
                                                stdout=log, stderr=subprocess.STDOUT)
            try:
                wait_until(lambda: all(listens(self.process.pid, p) for p in wanted) or self.process.poll() is not None,
                           30, f"the service to listen on {wanted}")
            except AssertionError as failure:
                stop_process(self.process, signal.SIGKILL)
                raise AssertionError(f"{failure}:\n{self.log()}") from None
            if self.process.poll() is None:
                return
            taken = "Address already in use" in self.log()
            # A port the caller chose stays: a port taken there is the caller's to see.
            if not taken or (port and not self._admin_port()) or attempt == START_ATTEMPTS - 1:
                break
        raise AssertionError(f"the service ended at start:\n{self.log()}")

    @staticmethod
    def amqp_url_of(env_file):
        return services_env(env_file)["TIDEWIRE_TEST_AMQP_URL"]

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        """Stops the service with SIGINT (killed after 20 s); its exit status."""
        return stop_process(self.process, signal.SIGINT, timeout=20)


class SseReader:
    """curl following one SSE URL; the data lines it received, as they come."""

    def __init__(self, url, extra_args=()):
        self.lines = queue.Queue()
        self.data = []
        self.comments = 0
        self.process = subprocess.Popen(["curl", "-sN", "--max-time", "120", *extra_args, url],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            if line.startswith("data: "):
                self.data.append(line[len("data: "):])
            elif line.startswith(":"):
                self.comments += 1

    def events(self):
        """The data lines that are JSON objects (events, not notices)."""
        out = []
        for text in list(self.data):
            with contextlib.suppress(ValueError):
                value = json.loads(text)
                if isinstance(value, dict):
                    out.append(value)
        return out

    def alive(self):
        return self.process.poll() is None

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=5)
