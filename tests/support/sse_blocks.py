"""One SSE response read raw over http.client, for checks that look at its exact bytes: its
status and headers, the body text as received, and the body cut into blocks (the text up
to each blank line), each also read into its fields. Every read is bounded by a deadline."""
import http.client
import socket
import time


def fields_of(block):
    """{"id", "event", "data", "retry", "comment"} of one block's text (those it has); data
    lines are joined with newlines."""
    fields, data = {}, []
    for line in block.split("\n"):
        if line.startswith(":"):
            fields["comment"] = line[1:].strip()
            continue
        name, _, value = line.partition(":")
        value = value[1:] if value.startswith(" ") else value
        if name == "data":
            data.append(value)
        elif name in ("id", "event", "retry"):
            fields[name] = value
    if data:
        fields["data"] = "\n".join(data)
    return fields


class SseResponse:
    """GET `target` on 127.0.0.1:`port` with `headers`; `method` for a preflight."""

    def __init__(self, port, target, headers=None, method="GET", timeout=10):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.connection.request(method, target, headers=headers or {})
        self.reply = self.connection.getresponse()
        self.status = self.reply.status
        # Names in lower case, in the order they came.
        self.headers = [(name.lower(), value) for name, value in self.reply.getheaders()]
        self.text = ""
        self._cut = 0
        self.blocks = []

    def header(self, name):
        values = [value for key, value in self.headers if key == name.lower()]
        return values[0] if values else None

    def read_until(self, condition, timeout, what):
        """Reads until `condition(self)` holds; fails after `timeout` seconds or when the
        response ends first."""
        deadline = time.monotonic() + timeout
        while not condition(self):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {what}; received {self.text[-2000:]!r}")
            self.connection.sock.settimeout(left)
            try:
                piece = self.reply.read1(65536)
            except (socket.timeout, TimeoutError):
                continue
            if not piece:
                raise AssertionError(f"the response ended before {what}; received {self.text[-2000:]!r}")
            self.text += piece.decode()
            while (end := self.text.find("\n\n", self._cut)) >= 0:
                self.blocks.append(self.text[self._cut:end + 2])
                self._cut = end + 2
        return self

    def fields(self):
        return [fields_of(block) for block in self.blocks]

    def close(self):
        self.connection.close()
