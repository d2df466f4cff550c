"""The deployment kit's nginx site, run on loopback for the tests: only the ports, the
certificate (made for the test), the log and the per-client stream limit differ."""
import contextlib
import pathlib
import re
import subprocess

from service_runner import START_ATTEMPTS, free_port, listens, wait_until

SITE = pathlib.Path(__file__).resolve().parents[2] / "deploy/nginx/tidewire.conf"


def site_for_test(service_port, nginx_port, work, streams_per_client):
    """The shipped site with only what a test on loopback must change: ports, certificate,
    log, and a per-client stream limit small enough to reach."""
    site = SITE.read_text()
    replacements = [
        (r"limit_conn tidewire_streams 64;", f"limit_conn tidewire_streams {streams_per_client};"),
        (r"server 127\.0\.0\.1:8080;", f"server 127.0.0.1:{service_port};"),
        (r"listen 443 ssl http2 backlog=4096;", f"listen 127.0.0.1:{nginx_port} ssl http2 backlog=4096;"),
        (r"\n\s*listen \[::\]:443 ssl http2 backlog=4096;", ""),
        (r"/etc/ssl/tidewire/fullchain\.pem", str(work / "cert.pem")),
        (r"/etc/ssl/tidewire/privkey\.pem", str(work / "key.pem")),
        (r"/var/log/nginx/tidewire\.access\.log", str(work / "access.log")),
    ]
    for pattern, replacement in replacements:
        site, count = re.subn(pattern, replacement, site)
        assert count == 1, f"the site no longer has {pattern}"
    return site


def fleet_site_for_test(service_ports, nginx_port, work, streams_per_client=64):
    """The shipped site as a fleet's front on plain HTTP: every instance an upstream server,
    streams spread with `least_conn` (no stickiness: any instance serves any stream)."""
    site = SITE.read_text()
    servers = "\n".join(f"    server 127.0.0.1:{port};" for port in service_ports)
    replacements = [
        (r"limit_conn tidewire_streams 64;", f"limit_conn tidewire_streams {streams_per_client};"),
        (r"    hash \$request_uri consistent;\n", "    least_conn;\n"),
        (r"    server 127\.0\.0\.1:8080;\n", servers + "\n"),
        (r"listen 443 ssl http2 backlog=4096;", f"listen 127.0.0.1:{nginx_port} backlog=4096;"),
        (r"\n\s*listen \[::\]:443 ssl http2 backlog=4096;", ""),
        (r"/var/log/nginx/tidewire\.access\.log", str(work / "access.log")),
    ]
    for pattern, replacement in replacements:
        site, count = re.subn(pattern, replacement, site)
        assert count == 1, f"the site no longer has {pattern}"
    site, _ = re.subn(r"\n\s*(ssl_[a-z_]+|http2_max_concurrent_streams) [^;]*;", "", site)
    return site


def run_nginx(work, service_port, streams_per_client=64, site_of_port=None, worker_connections=256):
    """The shipped site in front of `service_port`, in `work` (or the site `site_of_port`
    makes for nginx's port), with `worker_connections` (each proxied stream takes two): its
    port and process. It counts as started once nginx's own
    process listens on the port; when the port picked free was taken before nginx bound it,
    nginx is started again on another."""
    work.mkdir(exist_ok=True)
    if site_of_port is None:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                        "-days", "1", "-keyout", str(work / "key.pem"), "-out", str(work / "cert.pem")],
                       check=True, capture_output=True)
        site_of_port = lambda port: site_for_test(service_port, port, work, streams_per_client)  # noqa: E731
    for folder in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (work / folder).mkdir(exist_ok=True)
    # Like Debian's own nginx.conf: compression on, which the stream location turns off.
    (work / "nginx.conf").write_text(f"""
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
daemon off;
events {{ worker_connections {worker_connections}; }}
http {{
    access_log off;
    gzip on;
    gzip_types text/event-stream text/plain application/json;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {work}/site.conf;
}}
""")
    for _ in range(START_ATTEMPTS):
        nginx_port = free_port()
        (work / "site.conf").write_text(site_of_port(nginx_port))
        (work / "error.log").unlink(missing_ok=True)
        process = subprocess.Popen(["/usr/sbin/nginx", "-p", str(work), "-c", str(work / "nginx.conf")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # nginx tries a bind that fails for about 2.5 s before it gives up.
        wait_until(lambda: listens(process.pid, nginx_port) or process.poll() is not None, 30, "nginx")
        if process.poll() is None:
            return nginx_port, process
        said = process.stderr.read().decode(errors="replace")
        with contextlib.suppress(OSError):
            said += (work / "error.log").read_text(errors="replace")
        if "Address already in use" not in said:
            break
    raise AssertionError(f"nginx ended at start:\n{said}")
