"""Free loopback ports, and whether a process itself listens on one: shared by the tests
and the benchmarks, whose servers start on ports found free a moment before."""
import contextlib
import os
import pathlib
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening_inodes(port):
    """The inodes of the sockets that listen on TCP `port` (any address, IPv4 or IPv6)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError):
            for line in pathlib.Path(table).read_text().splitlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # 0A: LISTEN
                    inodes.add(fields[9])
    return inodes


def listens(pid, port):
    """Whether process `pid` itself holds a socket that listens on `port`: a free port found
    with `free_port` may be taken by something else before the process binds it, and a
    connection to it would then say nothing about the process."""
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:[") and link[len("socket:["):-1] in inodes:
                    return True
    return False
