"""An SSE client that resumes as a browser's EventSource does, on curl: its first request
asks for ids with an empty `last-event-id` in the URL, it keeps the last id it saw, and
whenever a response ends it comes back to the same URL with that id in `Last-Event-ID`
(after the `retry:` it was told, else at once). `cut()` drops the connection under it."""
import json
import subprocess
import threading


def seq_of(event_id):
    """The sequence number in one of the service's ids (`tag-<kind><seq>-<ms>-<mac>`)."""
    return int(event_id.split("-")[1][1:], 36)


def kept_numbers(collection, kind):
    """The numbers of the items the resume log `collection` holds for a stream kind ("e",
    "r", "d"): each of its blocks holds the numbers `first` to `last`."""
    numbers = set()
    for block in collection.find({"kind": kind}, {"first": 1, "last": 1}):
        numbers.update(range(block["first"], block["last"] + 1))
    return numbers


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
        self.ended_empty = 0  # responses that ended before any block
        self._stopped = False
        self._stop = threading.Event()
        self._process = None
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopped:
            args = ["curl", "-sN", "--max-time", "170"]
            if self.last_id is not None:
                args += ["-H", f"Last-Event-ID: {self.last_id}"]
            with self._lock:
                if self._stopped:
                    return
                self._process = subprocess.Popen([*args, self.url], stdout=subprocess.PIPE,
                                                 stderr=subprocess.DEVNULL)
                self.connects += 1
            blocks = self._read(self._process.stdout)
            self._process.wait()
            if blocks == 0:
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

    def ids_increase(self):
        seqs = [seq_of(i) for i, _ in self.items if i is not None]
        return all(a < b for a, b in zip(seqs, seqs[1:]))
