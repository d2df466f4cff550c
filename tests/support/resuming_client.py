"""An SSE client that resumes as a browser's EventSource does, on curl: its first request
asks for ids with an empty `last-event-id` in the URL, it keeps the last id it saw, and
whenever a response ends it comes back to the same URL with that id in `Last-Event-ID`
(after the `retry:` it was told, else at once). `cut()` drops the connection under it.
Each response that ends by itself is noted with its HTTP status, content type and curl's
exit status, so that a refused connection or an error answer is not taken for a stream."""
import json
import subprocess
import threading

import pymongo

from service_runner import wait_until


def seq_of(event_id):
    """The number in one of the service's ids (`<tag>-<kind><n>-<epoch>-<mac>`, `<n>` the
    stream offset of the item's message plus one, in base 36)."""
    return int(event_id.split("-")[1][1:], 36)


def stored_events(client, service):
    """The events collection of a running `service` (a service_runner.Tidewire), through
    the pymongo `client`."""
    return client[service.env["MONGODB_DATABASE"]][service.env.get("MONGODB_COLLECTION", "os_events")]


def wait_handled(service, events, timeout=60):
    """Waits until `service`, in a fleet, has stored `events` events from its stream in all
    (over its restarts): each event published to its exchange is stored once, with the
    place it was read from (`stream_epoch`, `stream_offset`), as its delivery is handled
    (broadcasts count too, but several that come together may be stored just ahead of
    their handling: wait for events published to the exchange). A
    stop after this finishes that handling and records the place past it, so the process
    started next reads on after those events: what its clients missed of them is replayed
    from the stream, not read again live."""
    with pymongo.MongoClient(service.mongodb_url) as client:
        collection = stored_events(client, service)
        wait_until(lambda: collection.count_documents({"stream_offset": {"$exists": True}}) >= events, timeout,
                   f"{events} events stored from the stream")


class ResumingClient:
    def __init__(self, url, retry_seconds=0.2, first_id=None):
        self.url = url + ("&" if "?" in url else "?") + "last-event-id="
        self.retry_seconds = retry_seconds
        self.told_retry_ms = []
        self.last_id = first_id
        self.items = []  # (id or None, parsed JSON) of each message
        self.notices = []  # data that is not JSON
        self.resets = []
        self.positions = []
        self.connects = 0
        # (HTTP status, content type, curl's exit status) of each response that ended by
        # itself (not cut here); status 0 when there was no answer at all.
        self.answers = []
        self.ended_empty = 0  # SSE responses (200, text/event-stream) that ended cleanly before any block
        self._stopped = False
        self._stop = threading.Event()
        self._process = None
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopped:
            args = ["curl", "-sN", "--max-time", "170", "-w", "%{stderr}%{http_code} %{content_type}\n"]
            if self.last_id is not None:
                args += ["-H", f"Last-Event-ID: {self.last_id}"]
            with self._lock:
                if self._stopped:
                    return
                self._process = subprocess.Popen([*args, self.url], stdout=subprocess.PIPE,
                                                 stderr=subprocess.PIPE)
                self.connects += 1
            blocks = self._read(self._process.stdout)
            written = self._process.stderr.read().decode(errors="replace").split()
            exit_status = self._process.wait()
            self._process.stdout.close()
            self._process.stderr.close()
            if exit_status >= 0:  # not killed by cut() or close()
                status = int(written[0]) if written and written[0].isdigit() else 0
                content_type = written[1] if len(written) > 1 else ""
                self.answers.append((status, content_type, exit_status))
                if blocks == 0 and exit_status == 0 and status == 200 and \
                        content_type.startswith("text/event-stream"):
                    self.ended_empty += 1
            pause = self.retry_seconds
            if self.told_retry_ms:
                pause = max(pause, self.told_retry_ms[-1] / 1000)
            self._stop.wait(pause)

    def _read(self, stream):
        blocks = 0
        fields, data = {}, []
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            if line == "":
                blocks += 1
                self._dispatch(fields, data)
                fields, data = {}, []
                continue
            if line.startswith(":"):
                continue
            name, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if name == "data":
                data.append(value)
            elif name in ("id", "event"):
                fields[name] = value
            elif name == "retry" and value.isdigit():
                self.told_retry_ms.append(int(value))
        return blocks

    def _dispatch(self, fields, data):
        if "id" in fields:
            self.last_id = fields["id"]
        if not data:
            return
        text = "\n".join(data)
        event = fields.get("event", "message")
        if event == "position":
            self.positions.append(fields.get("id"))
        elif event == "reset":
            self.resets.append(json.loads(text)["reason"])
        else:
            try:
                self.items.append((fields.get("id"), json.loads(text)))
            except ValueError:
                self.notices.append(text)

    def cut(self):
        """Drops the connection as a network would; the client comes back by itself."""
        with self._lock:
            if self._process is not None and self._process.poll() is None:
                self._process.kill()

    def close(self):
        with self._lock:
            self._stopped = True
            self._stop.set()
            if self._process is not None and self._process.poll() is None:
                self._process.kill()
        self._thread.join(timeout=5)

    def server_errors(self):
        """The answers with a 5xx status, which a browser's EventSource takes as final."""
        return [answer for answer in self.answers if answer[0] >= 500]

    def ids_increase(self):
        seqs = [seq_of(i) for i, _ in self.items if i is not None]
        return all(a < b for a, b in zip(seqs, seqs[1:]))
