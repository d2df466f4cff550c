"""A TCP relay on loopback that forwards to one port and cuts every connection under way
on command, as a network change or a proxy's time-out would."""
import contextlib
import socket
import threading


class CuttingRelay:
    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.pairs = []  # the connections under way: (client, upstream), until one end closes
        self.cuts = 0  # cuts that dropped at least one connection
        self.connections_cut = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _open_upstream(self):
        """A connection to the server for a new client, or None when it cannot be had."""
        try:
            return socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
        except OSError:
            return None

    def _serve(self, client):
        upstream = self._open_upstream()
        if upstream is None:
            client.close()
            return
        upstream.settimeout(None)
        pair = (client, upstream)
        with self.lock:
            self.pairs.append(pair)
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=self._pump, args=(a, b, pair), daemon=True).start()

    def _pump(self, source, sink, pair):
        with contextlib.suppress(OSError):
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        for s in (source, sink):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
        # Ended by one of its ends: no longer under way, so a later cut does not count it.
        with self.lock:
            if pair in self.pairs:
                self.pairs.remove(pair)

    def under_way(self):
        """How many connections are open through the relay now."""
        with self.lock:
            return len(self.pairs)

    def cut(self):
        """Cuts every connection under way: both ends see it end at once (a shutdown wakes the
        threads blocked on the sockets, which a close alone would not). Returns how many it
        cut; only a cut that met a connection counts in `cuts`."""
        with self.lock:
            pairs, self.pairs = self.pairs, []
            if pairs:
                self.cuts += 1
                self.connections_cut += len(pairs)
        for pair in pairs:
            for s in pair:
                with contextlib.suppress(OSError):
                    s.shutdown(socket.SHUT_RDWR)
                s.close()
        return len(pairs)

    def close(self):
        self.listener.close()
        self.cut()
