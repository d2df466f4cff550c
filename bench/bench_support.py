"""Helpers shared by the benchmark and soak scripts: free ports, the local services, the
service process, and memory and CPU readings from /proc."""
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
SERVICES = ROOT / "scripts/services.sh"
sys.path.insert(0, str(ROOT / "tests" / "support"))
from listening import free_port, listens  # noqa: E402,F401 (offered to the benches)


# How often a server is started again on a new port when the port picked free was taken
# before it bound it.
START_ATTEMPTS = 4


def wait_listening(process, port, seconds=30):
    """Waits until `process` listens on `port` or ends; whether it listens."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        if listens(process.pid, port):
            return True
        time.sleep(0.1)
    return False


def missing_builds(*paths):
    """The paths of `paths` that are not built yet, said on standard error with how to build
    them; an empty list when everything is there."""
    absent = [str(path) for path in paths if not pathlib.Path(path).is_file()]
    if absent:
        print(f"not built: {', '.join(absent)}. Build them first:\n"
              "  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF\n"
              "  cmake --build build/release --target tidewire tidewire_load_client\n"
              "(bash bench/run.sh does this too), or name them with --binary and --client", file=sys.stderr)
    return absent


def status_kib(pid, field="VmRSS"):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def pss_kib(pids):
    """Proportional set size of the processes together (shared pages counted once)."""
    total = 0
    for pid in pids:
        with contextlib.suppress(OSError):
            for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
    return total


def health(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as reply:
        return json.load(reply)["connections"]


def wait_for_health(port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            return health(port)
        time.sleep(0.2)
    raise RuntimeError(f"the service on port {port} did not answer /health")


class Services:
    """RabbitMQ and FerretDB on loopback through scripts/services.sh, stopped on exit; their
    folder (the stores' data, the logs) goes too after a run that ended well, unless `keep`."""

    def __init__(self, prefix, keep=False):
        self.state = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
        self.keep = keep

    def __enter__(self):
        subprocess.run(["bash", str(SERVICES), "start", str(self.state)], check=True,
                       stdout=subprocess.DEVNULL)
        values = dict(line.split("=", 1) for line in (self.state / "services.env").read_text().split())
        self.amqp_url = values["TIDEWIRE_TEST_AMQP_URL"]
        self.mongodb_url = values["TIDEWIRE_TEST_MONGODB_URL"]
        return self

    def __exit__(self, failure, *_):
        subprocess.run(["bash", str(SERVICES), "stop", str(self.state)], check=False,
                       stdout=subprocess.DEVNULL)
        # A failed run leaves them to be read.
        if failure is None and not self.keep:
            shutil.rmtree(self.state, ignore_errors=True)


class Tidewire:
    """The service binary with its settings, started on a free port (or on `port`, where a
    proxy looks for it) and stopped with SIGINT. Started once the process itself listens on
    its port and answers /health; started again on another port when the one picked free
    was taken before it bound it."""

    def __init__(self, binary, services, name, token, extra_env=None, port=None):
        self.log_path = services.state / f"{name}.log"
        env = {"PATH": os.environ["PATH"],
               "CHECKPOINT_EVENTS_AMQP_URL": services.amqp_url,
               "CHECKPOINT_EVENTS_EXCHANGE": name, "SSE_NOTIFICATIONS_QUEUE": name,
               "ZEPHYX_RPC_URL": "http://127.0.0.1:1", "MONGODB_URL": services.mongodb_url,
               "MONGODB_DATABASE": name, "BROADCAST_TOKEN": token,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1")}
        env.update(extra_env or {})
        self.exchange = name
        self.amqp_url = services.amqp_url
        for _ in range(START_ATTEMPTS):
            self.port = port or free_port()
            env["PORT"] = str(self.port)
            with open(self.log_path, "w") as log:
                self.process = subprocess.Popen([str(pathlib.Path(binary).resolve())], cwd=services.state, env=env,
                                                stdout=log, stderr=subprocess.STDOUT)
            if wait_listening(self.process, self.port):
                wait_for_health(self.port)
                return
            if self.process.poll() is None:
                self.stop()
                raise RuntimeError(f"the service did not listen on port {self.port} within 30 s; see {self.log_path}")
            if port or "Address already in use" not in self.log_path.read_text(errors="replace"):
                break
        raise RuntimeError(f"the service ended at start; see {self.log_path}")

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        self.process.send_signal(2)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(timeout=20)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def checkpoint_event(kind, n, keys=50):
    """Checkpoint event number `n` of one class ("intent", "deposit", or "program": a bridge
    deposit that makes the service read the chain), as the broker carries it. Request and
    user addresses cycle over `keys` values; deposit and program attributes carry `bench_seq`."""
    base = {"span_id": f"bench-{n}", "parent_span_id": None, "started_at_ms": n, "ended_at_ms": n,
            "error": None, "is_trace_terminating": False}
    if kind == "intent":
        base.update(event_payload_publishing_source="IntentEngine", name="Swap Requested",
                    attributes={"request_account_address": f"Req{n % keys}", "intent": "Swap",
                                "done_by": "orbit-api-service", "employee_id": 1,
                                "zephyx_tx_hash": None, "external_chain_tx_hash": None,
                                "external_chain_id": 8453})
    elif kind == "deposit":
        base.update(event_payload_publishing_source="DepositIndexer", name="Deposit sighted",
                    attributes={"bench_seq": n, "external_chain_tx_hash": f"0xbench{n}",
                                "external_chain_id": 1, "done_by": "deposit-tracker-service",
                                "employee_id": 2, "zephyx_user_pubkey": f"User{n % keys}",
                                "zephyx_mint": "Mint", "external_chain_deposit_address": "0xd",
                                "external_mint_address": "0xm", "amount": str(n)})
    else:
        base.update(event_payload_publishing_source="ZephyxProgramIndexer", name="Deposit",
                    attributes={"bench_seq": n, "accounts": ["Payer", "11111111111111111111111111111112"],
                                "zephyx_tx_id": f"ztx{n}", "instructions": {"Bridge": {"Deposit": 1}},
                                "program_id": "Bridge", "ix_data": [1]})
    return json.dumps(base).encode()
