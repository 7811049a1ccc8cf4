#!/usr/bin/env python3
"""The benchmarks of `make bench`, run in a private PC/SC world (own network namespace, own
pcscd with the virtual reader driver and the virtual sample card; tests/world/world.py), on
the optimised build. Each figure is printed next to its target. Nothing here passes or fails:
the figures are for reading (bench/README.md records the latest ones).

Usage: bench/run.py BUILD_DIR [--quick]
  BUILD_DIR   a build with the benchmarks (preset bench): src/main/oskel-cindermoor and
              bench/oskel-bench-tool
  --quick     shorter runs (for trying the script, not for figures)
"""

import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "world"))

import world  # noqa: E402

world.ensure_private()

from service import (HELLO, READ, connect, context_switches, proc_status,  # noqa: E402
                     read_reply, request)
from world import World  # noqa: E402

NGINX_PORT = 47614

WRK_SCRIPT = """wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Host"] = "127.0.0.1:47613"
wrk.headers["Origin"] = "http://localhost:3000"
wrk.headers["Content-Type"] = "application/json"
"""

# The same reply as the service's hello, headers and body.
NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  server_tokens off;
  client_body_temp_path {dir}/nginx-body;
  proxy_temp_path {dir}/nginx-proxy;
  fastcgi_temp_path {dir}/nginx-fastcgi;
  uwsgi_temp_path {dir}/nginx-uwsgi;
  scgi_temp_path {dir}/nginx-scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    location = /v1/hello {{
      default_type application/json;
      add_header Access-Control-Allow-Origin $http_origin always;
      add_header Vary Origin always;
      add_header Cache-Control no-store always;
      add_header X-Content-Type-Options nosniff always;
      return 200 '{body}';
    }}
  }}
}}
"""

results = []


def report(name, value, target, ok, note=""):
    results.append((name, value, target, "yes" if ok else "NO", note))
    print(f"  {name:<34} {value:>22}   target {target:<18} met: {'yes' if ok else 'NO'}"
          f"{'   ' + note if note else ''}", flush=True)


def exchange(sock, raw):
    """One request on a kept connection; the whole reply's bytes."""
    sock.sendall(raw)
    return read_reply(sock).raw


def idle(w, binary, seconds):
    print("Idle footprint", flush=True)
    service = w.start_service(binary, "-dev")
    with connect() as s:
        exchange(s, request())
    time.sleep(1)
    status = proc_status(service.pid)
    rss = status["rss_kb"] / 1024
    report("resident memory, idle", f"{rss:.2f} MiB", "<= 4 MiB", rss <= 4,
           f"({status['rss_anon_kb'] / 1024:.2f} anonymous, "
           f"{status['rss_file_kb'] / 1024:.2f} file; {status['threads']} threads)")
    before = context_switches(service.pid)
    time.sleep(seconds)
    woke = context_switches(service.pid) - before
    report(f"wake-ups in {seconds} s idle", f"{woke} context switches", "0", woke == 0)
    if shutil.which("strace"):
        out = subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-f", "-c", "-p",
                              str(service.pid)], capture_output=True, text=True).stderr
        match = re.search(r"^-+ -+ -+ -+ -+ -+\n100\.00\s+\S+\s+\S+\s+(\d+)", out, re.M)
        calls = int(match.group(1)) if match else 0
        # Attaching interrupts the calls each thread is blocked in; they show up once here.
        report(f"system calls in {seconds} s idle", f"{calls} (strace -f -c)",
               "0 beyond the restarts", calls <= status["threads"],
               f"({status['threads']} threads blocked when strace attached)")
    w.stop_service()


def startup(binary, tool, runs):
    print("Start-up", flush=True)
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home)
    out = subprocess.run([tool, "startup", str(runs), binary, "-dev"], env=env,
                         capture_output=True, text=True, check=True).stdout
    shutil.rmtree(home, ignore_errors=True)
    times = sorted(int(line) / 1000 for line in out.split())
    median = statistics.median(times)
    report("exec to first hello answered", f"{median:.2f} ms median", "< 20 ms", median < 20,
           f"(min {times[0]:.2f}, max {times[-1]:.2f} over {runs} runs)")


def wrk(url, seconds, script):
    out = subprocess.run(["wrk", "-t1", "-c64", f"-d{seconds}s", "--latency", "-s", script,
                          url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rps, p99, (errors.group(0) if errors else "")


def http(w, binary, seconds):
    print("HTTP: hello at 64 connections (wrk -t1 -c64), side by side with nginx", flush=True)
    conf = os.path.join(w.dir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=w.dir, port=NGINX_PORT,
                                  body=HELLO.decode().replace("\n", "\\n")))
    script = os.path.join(w.dir, "hello.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    nginx = subprocess.Popen(["nginx", "-c", conf, "-p", w.dir], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        service = w.start_service(binary, "-dev")
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", NGINX_PORT)) as s:
                    ours = exchange(s, request())
                break
            except OSError:
                if nginx.poll() is not None or time.monotonic() > deadline:
                    with open(os.path.join(w.dir, "nginx-error.log")) as log:
                        sys.exit(f"nginx does not answer: {log.read()}")
                time.sleep(0.05)
        with connect() as s:
            theirs = exchange(s, request())
        assert ours.endswith(HELLO), ours
        assert theirs.endswith(HELLO), theirs
        # Alternating halves, so that a passing disturbance of the machine hits both alike.
        figures = {"service": [], "nginx": []}
        for _ in range(2):
            figures["service"].append(wrk("http://127.0.0.1:47613/v1/hello", seconds, script))
            figures["nginx"].append(wrk(f"http://127.0.0.1:{NGINX_PORT}/v1/hello", seconds,
                                        script))
        threads = proc_status(service.pid)["threads"]
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(10)
        w.stop_service()
    mean = {k: (statistics.mean(r for r, _, _ in v), max(p for _, p, _ in v))
            for k, v in figures.items()}
    errors = "; ".join(e for v in figures.values() for _, _, e in v if e)
    ratio = mean["service"][0] / mean["nginx"][0]
    report("hello requests/s, service", f"{mean['service'][0]:.0f}", "", True,
           f"p99 {mean['service'][1]:.2f} ms; {threads} threads")
    report("hello requests/s, nginx", f"{mean['nginx'][0]:.0f}", "", True,
           f"p99 {mean['nginx'][1]:.2f} ms; 1 worker")
    report("service / nginx requests/s", f"{ratio:.2f}x", ">= 0.8x", ratio >= 0.8, errors)


def card(w, binary, tool, runs):
    print("Card path: /v1/read of the sample card against the same PC/SC work without HTTP",
          flush=True)
    w.start_pcscd()
    sample = w.insert(0)
    w.start_service(binary, "-dev")
    try:
        with connect() as s:
            reply = exchange(s, READ)
            assert b'"ok":true' in reply, reply
            commands = os.path.join(w.dir, "read.apdus")
            with open(commands, "w") as f:
                f.write("\n".join(sample.trace()) + "\n")
        count = len(sample.trace())
        http_times, direct_times = [], []
        for _ in range(5):  # alternating blocks, for the same reason as above
            out = subprocess.run([tool, "http-read", str(runs // 5)],
                                 capture_output=True, text=True, check=True).stdout
            http_times += [int(line) / 1000 for line in out.split()]
            out = subprocess.run([tool, "read", str(runs // 5), commands],
                                 capture_output=True, text=True, check=True).stdout
            direct_times += [int(line) / 1000 for line in out.split()]
    finally:
        w.stop_service()
    http_ms, direct_ms = statistics.median(http_times), statistics.median(direct_times)
    ratio = http_ms / direct_ms
    report("/v1/read, service", f"{http_ms:.2f} ms median", "", True,
           f"({count} commands a read)")
    report("same commands, bare PC/SC client", f"{direct_ms:.2f} ms median", "", True)
    report("service / bare client", f"{ratio:.3f}x", "<= 1.10x", ratio <= 1.10)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    binary = os.path.join(build, "src", "main", "oskel-cindermoor")
    tool = os.path.join(build, "bench", "oskel-bench-tool")
    for path in (binary, tool):
        if not os.path.exists(path):
            sys.exit(f"{path} missing: cmake --preset bench && cmake --build --preset bench")
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    if re.search(r"lib(a|ub|t)san", linked):
        sys.exit(f"{binary} is built with sanitizers: its figures would say nothing "
                 "(cmake --preset bench -DOSKEL_SANITIZE=)")
    cpu = ""
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f
                    if line.startswith("model name")), platform.machine())
    print(f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}", flush=True)
    with World() as w:
        idle(w, binary, 3 if quick else 10)
        startup(binary, tool, 5 if quick else 30)
        http(w, binary, 2 if quick else 5)
        card(w, binary, tool, 10 if quick else 100)


if __name__ == "__main__":
    main()
