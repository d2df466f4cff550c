"""nginx with the nchan module, started on loopback with its own prefix and configuration,
as the established SSE server the benchmark compares against."""
import contextlib
import pathlib
import shutil
import subprocess
import tempfile
import time
import urllib.request

from bench_support import START_ATTEMPTS, free_port, wait_listening

MODULE = "/usr/lib/nginx/modules/ngx_nchan_module.so"

CONFIG = """
load_module {module};
daemon off;
master_process on;
worker_processes {workers};
worker_rlimit_nofile 20000;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 20000; use epoll; multi_accept on; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  nchan_max_reserved_memory 256M;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
{locations}
  }}
}}
"""

# One channel, "bench", for every publisher and subscriber.
LOCATIONS = """
    location = /pub {{
      nchan_publisher;
      nchan_channel_id bench;
      nchan_message_buffer_length 50000;
      nchan_message_timeout 1h;
    }}
    location = /sub {{
      nchan_subscriber eventsource;
      nchan_channel_id bench;
      nchan_eventsource_ping_interval 30;
      # newest, like the service's streams: a new subscriber gets what is published after
      # it came; oldest replays the buffered messages first (the catch-up comparison).
      nchan_subscriber_first_message {first_message};
    }}
"""


class Nchan:
    def __init__(self, workers=2, first_message="newest", locations=LOCATIONS):
        self.prefix = pathlib.Path(tempfile.mkdtemp(prefix="tidewire-bench-nchan-"))
        # Started once its own master process listens on the port (a port found free may be
        # taken before nginx binds it); on another port when that was so.
        for _ in range(START_ATTEMPTS):
            self.port = free_port()
            (self.prefix / "nginx.conf").write_text(
                CONFIG.format(module=MODULE, workers=workers, prefix=self.prefix, port=self.port,
                              locations=locations.format(first_message=first_message)))
            with open(self.prefix / "stderr.log", "w") as stderr:
                self.process = subprocess.Popen(["nginx", "-p", str(self.prefix), "-c",
                                                 str(self.prefix / "nginx.conf")],
                                                stdout=subprocess.DEVNULL, stderr=stderr)
            if wait_listening(self.process, self.port) or self.process.poll() is None:
                break
            said = (self.prefix / "stderr.log").read_text(errors="replace")
            with contextlib.suppress(OSError):
                said += (self.prefix / "error.log").read_text(errors="replace")
            if "Address already in use" not in said:
                break
        deadline = time.monotonic() + 15
        while True:
            try:
                request = urllib.request.Request(f"http://127.0.0.1:{self.port}/pub", method="GET")
                urllib.request.urlopen(request, timeout=2).read()
                break
            except urllib.error.HTTPError:
                break  # it answers
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError(f"nginx did not start; see {self.prefix}/stderr.log")
                time.sleep(0.1)

    @property
    def pids(self):
        """The master and its workers."""
        children = pathlib.Path(f"/proc/{self.process.pid}/task/{self.process.pid}/children").read_text().split()
        return [self.process.pid] + [int(child) for child in children]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)
