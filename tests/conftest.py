"""What every Python check of the real binary shares: the binary and the services'
settings (from CTest, through the environment), service instances that are stopped after
the module with SIGINT and must end with status 0 (a sanitizer report at shutdown fails
the check), and the settings of resume by event id, with the event stream it reads from
(deleted after the module)."""
import os
import pathlib
import shutil
import sys
import tempfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from chromium import DevTools, start_chromium  # noqa: E402
from service_runner import Tidewire, delete_queue, free_port, run_name, stop_process  # noqa: E402


@pytest.fixture(scope="session")
def binary():
    return os.environ["TIDEWIRE_BINARY"]


@pytest.fixture(scope="session")
def env_file():
    return os.environ["TIDEWIRE_TEST_SERVICES_ENV"]


class Instances:
    """Starts service instances; `stop` stops one and checks how it ended."""

    def __init__(self, binary, env_file):
        self.binary, self.env_file = binary, env_file
        self.running = []
        self.streams = []  # the event streams of resume_settings, deleted by stop_all

    def resume_settings(self, name, **more):
        """Resume by event id (an hour's retention) for the instances started as `name`
        (and `more` settings): on an event stream of this run, `<name>_stream`, so in a
        fleet of one. Started again with them, an instance has the same stream, exchange
        and database, and reads on from where it stopped. The stream is deleted by
        stop_all, once every instance is stopped."""
        stream = run_name(f"{name}_stream")
        if stream not in self.streams:
            self.streams.append(stream)
        return {"TIDEWIRE_EVENT_STREAM": stream, "TIDEWIRE_RESUME_RETENTION_SECONDS": "3600", **more}

    def amqp_url(self):
        return Tidewire.amqp_url_of(self.env_file)

    def start(self, name, **options):
        instance = Tidewire(self.binary, self.env_file, name, **options)
        self.running.append(instance)
        return instance

    def stop(self, instance):
        """Stops `instance` with SIGINT; fails unless it ended with status 0."""
        if instance in self.running:
            self.running.remove(instance)
        status = instance.stop()
        assert status == 0, f"{instance.name} ended with status {status}:\n{instance.log()[-4000:]}"

    def stop_all(self):
        failures = []
        for instance in list(self.running):
            try:
                self.stop(instance)
            except AssertionError as failure:
                failures.append(str(failure))
        for stream in self.streams:
            delete_queue(self.amqp_url(), stream)
        assert not failures, "\n".join(failures)


@pytest.fixture(scope="module")
def instances(binary, env_file):
    started = Instances(binary, env_file)
    yield started
    started.stop_all()


@pytest.fixture
def readers():
    """SSE readers of one test, closed after it."""
    opened = []
    yield opened
    for reader in opened:
        reader.close()


@pytest.fixture(scope="module")
def open_page():
    """Opens a URL in a headless Chromium of its own (a fresh profile) and gives its
    DevTools client; the browsers and their profiles go after the module."""
    browsers, profiles = [], []

    def open_(url, flags=()):
        profiles.append(tempfile.mkdtemp(prefix="tidewire-browser-"))
        port = free_port()
        browsers.append(start_chromium(url, pathlib.Path(profiles[-1]) / "profile", port, flags))
        return DevTools(port)

    yield open_
    for browser in browsers:
        stop_process(browser)
    # Chromium's helper processes may still write to a profile for a moment after the
    # browser has ended: remove it until it stays removed.
    for profile in profiles:
        deadline = time.monotonic() + 10
        while os.path.exists(profile) and time.monotonic() < deadline:
            shutil.rmtree(profile, ignore_errors=True)
            time.sleep(0.2)
