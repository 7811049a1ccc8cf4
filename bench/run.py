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
GO_PORT = 47615
SERVICE_PORT = 47613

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
worker_rlimit_nofile 8192;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 4096; }}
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


def report(name, value, target="", ok=None, note=""):
    met = "" if ok is None else ("yes" if ok else "NO")
    results.append((name, value, target, met, note))
    print(f"  {name:<40} {value:>24}   {'target ' + target if target else '':<22}"
          f"{' met: ' + met if met else ''}{'   ' + note if note else ''}", flush=True)


def exchange(sock, raw):
    """One request on a kept connection; the whole reply's bytes."""
    sock.sendall(raw)
    return read_reply(sock).raw


def hello_on(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        reply = exchange(s, request())
    assert reply.endswith(HELLO), reply
    return reply


class Servers:
    """The service and its peers, each answering the same hello: nginx with one worker and a
    minimal Go net/http server (left out when the build has none). `pids` maps a name to the
    process that serves."""

    def __init__(self, w, binary, go):
        self.w, self.binary, self.go = w, binary, go
        self.conf = os.path.join(w.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(dir=w.dir, port=NGINX_PORT,
                                      body=HELLO.decode().replace("\n", "\\n")))
        self.peers = []
        self.pids = {}
        self.ports = {"service": SERVICE_PORT, "nginx": NGINX_PORT}
        if go:
            self.ports["go"] = GO_PORT

    def nginx_command(self):
        return ["nginx", "-c", self.conf, "-p", self.w.dir]

    def go_command(self):
        return [self.go, str(GO_PORT)]

    def start(self):
        self.pids["service"] = self.w.start_service(self.binary, "-dev").pid
        commands = {"nginx": self.nginx_command()}
        if self.go:
            commands["go"] = self.go_command()
        for name, command in commands.items():
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.peers.append(process)
            self.pids[name] = process.pid
            deadline = time.monotonic() + 10
            while True:
                try:
                    hello_on(self.ports[name])
                    break
                except OSError:
                    if process.poll() is not None or time.monotonic() > deadline:
                        log = os.path.join(self.w.dir, "nginx-error.log")
                        detail = open(log).read() if name == "nginx" and os.path.exists(log) else ""
                        sys.exit(f"{name} does not answer: {detail}")
                    time.sleep(0.05)
        hello_on(SERVICE_PORT)

    def stop(self):
        for process in self.peers:
            process.send_signal(signal.SIGQUIT if process.args[0] == "nginx" else signal.SIGTERM)
            process.wait(10)
        self.peers, self.pids = [], {}
        self.w.stop_service()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def mapped_rss(pid):
    """Resident kB of a process by what is mapped: each file's base name, or "anonymous"."""
    sizes = {}
    name = "anonymous"
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = os.path.basename(fields[5]) if len(fields) > 5 and fields[5].startswith(
                    "/") else "anonymous"
            elif fields[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(fields[1])
    return sizes


def idle(w, binary, go, seconds):
    print(f"Idle: resident memory after one hello, then wake-ups over {seconds} s", flush=True)
    with Servers(w, binary, go) as servers:
        time.sleep(1)
        rss = {name: proc_status(pid)["rss_kb"] / 1024 for name, pid in servers.pids.items()}
        status = proc_status(servers.pids["service"])
        parts = sorted(mapped_rss(servers.pids["service"]).items(), key=lambda kv: -kv[1])
        breakdown = ", ".join(f"{name} {kb / 1024:.2f}" for name, kb in parts if kb >= 100)
        report("idle VmRSS after one hello, service", f"{rss['service']:.2f} MiB", "<= 2.5 MiB",
               rss["service"] <= 2.5, f"({breakdown}; {status['threads']} threads)")
        for name in ("nginx", "go"):
            if name in rss:
                report(f"idle VmRSS after one hello, {name}", f"{rss[name]:.2f} MiB")
        before = {name: context_switches(pid) for name, pid in servers.pids.items()}
        time.sleep(seconds)
        woke = {name: context_switches(pid) - before[name] for name, pid in servers.pids.items()}
        report(f"wake-ups in {seconds} s idle, service", f"{woke['service']} context switches",
               "0", woke["service"] == 0, "(all threads, voluntary and not)")
        for name in ("nginx", "go"):
            if name in woke:
                report(f"wake-ups in {seconds} s idle, {name}", f"{woke[name]} context switches")


def startup(w, binary, go, tool, runs):
    print("Start-up: exec to the first hello answered", flush=True)
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home)
    servers = Servers(w, binary, go)
    commands = {"service": (SERVICE_PORT, [binary, "-dev"]),
                "nginx": (NGINX_PORT, servers.nginx_command())}
    if go:
        commands["go"] = (GO_PORT, servers.go_command())
    times = {name: [] for name in commands}
    for _ in range(3):  # alternating blocks
        for name, (port, command) in commands.items():
            if name != "service":
                command = [shutil.which(command[0]), *command[1:]]
            out = subprocess.run([tool, "startup", str(max(1, runs // 3)), str(port), *command],
                                 env=env, capture_output=True, text=True, check=True).stdout
            times[name] += [int(line) / 1000 for line in out.split()]
    shutil.rmtree(home, ignore_errors=True)
    median = {name: statistics.median(t) for name, t in times.items()}
    report("exec to first hello, service", f"{median['service']:.2f} ms median", "< 8 ms",
           median["service"] < 8,
           f"(min {min(times['service']):.2f}, max {max(times['service']):.2f} over "
           f"{len(times['service'])} runs)")
    for name in ("nginx", "go"):
        if name in median:
            report(f"exec to first hello, {name}", f"{median[name]:.2f} ms median")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, connections, seconds, script, pid):
    """One wrk run: requests/s, p99 in ms, time-outs, CPU of the server in µs per request."""
    cpu = cpu_seconds(pid)
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
                          "--timeout", "2s", "-s", script, f"http://127.0.0.1:{port}/v1/hello"],
                         capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pid) - cpu
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
    timeouts = re.search(r"timeout (\d+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": rps, "p99": p99, "timeouts": int(timeouts.group(1)) if timeouts else 0,
            "errors": int(errors.group(1)) if errors else 0,
            "cpu_us": cpu * 1e6 / max(requests, 1)}


def http(w, binary, go, seconds, rounds):
    script = os.path.join(w.dir, "hello.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    with Servers(w, binary, go) as servers:
        for connections in (64, 1000):
            print(f"Hello at {connections} connections (wrk -t1 -c{connections}), the service "
                  "alternating with its peers", flush=True)
            runs = {name: [] for name in servers.pids}
            for _ in range(rounds):  # alternating, so a passing disturbance hits all alike
                for name, pid in servers.pids.items():
                    runs[name].append(wrk(servers.ports[name], connections, seconds, script, pid))
            figures = {}
            for name, r in runs.items():
                figures[name] = {
                    "rps": statistics.median(x["rps"] for x in r),
                    "p99": max(x["p99"] for x in r),
                    "cpu_us": statistics.median(x["cpu_us"] for x in r),
                    "timeouts": sum(x["timeouts"] for x in r),
                    "bad": sum(1 for x in r if x["timeouts"]),
                    "errors": sum(x["errors"] for x in r)}
            for name, f in figures.items():
                report(f"hello at {connections}, {name}", f"{f['rps']:.0f} requests/s",
                       note=f"p99 {f['p99']:.2f} ms (worst of {rounds}); CPU {f['cpu_us']:.1f} "
                            f"us a request; time-outs {f['timeouts']} in {f['bad']} of {rounds} "
                            f"runs; non-2xx {f['errors']}")
            ours, nginx = figures["service"], figures["nginx"]
            if connections == 64:
                ratio = ours["rps"] / nginx["rps"]
                report("hello at 64, service / nginx", f"{ratio:.2f}x requests/s", ">= 0.9x",
                       ratio >= 0.9, f"(go {figures['go']['rps'] / nginx['rps']:.2f}x)"
                       if "go" in figures else "")
                cpu = ours["cpu_us"] / nginx["cpu_us"]
                report("hello at 64, CPU a request", f"{cpu:.2f}x nginx's", "<= 1.1x",
                       cpu <= 1.1, f"({ours['cpu_us']:.1f} us against {nginx['cpu_us']:.1f} us)")
            else:
                ratio = ours["p99"] / nginx["p99"]
                report("hello at 1000, p99 service / nginx", f"{ratio:.2f}x",
                       "<= 1.5x, no time-outs", ratio <= 1.5 and ours["timeouts"] == 0,
                       f"({ours['p99']:.1f} ms against {nginx['p99']:.1f} ms; service "
                       f"time-outs {ours['timeouts']})")


def peer_check(w, binary, tool, runs):
    print("Peer-owner check: what it adds to a hello on a new connection", flush=True)
    w.start_service(binary, "-dev")
    try:
        pid = w.service.pid
        checks = False
        if shutil.which("strace"):
            trace = os.path.join(w.dir, "fresh.strace")
            tracer = subprocess.Popen(["strace", "-f", "-o", trace, "-p", str(pid)],
                                      stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            subprocess.run([tool, "fresh", "1", str(SERVICE_PORT)], capture_output=True,
                           check=True)
            time.sleep(0.2)
            tracer.send_signal(signal.SIGINT)
            tracer.wait(10)
            with open(trace) as f:
                checks = "SOCK_DIAG" in f.read()
        out = subprocess.run([tool, "fresh", str(runs), str(SERVICE_PORT)], capture_output=True,
                             text=True, check=True).stdout
        fresh = statistics.median(int(line) for line in out.split())
    finally:
        w.stop_service()
    out = subprocess.run([tool, "peer-lookup", str(runs)], capture_output=True, text=True,
                         check=True).stdout
    lookup = statistics.median(int(line) for line in out.split())
    report("hello on a new connection, service", f"{fresh:.0f} us median", note=(
        "(the service makes the peer-owner lookup)" if checks else
        "(this build makes no peer-owner lookup)"))
    report("peer-owner check a connection", f"{lookup:.0f} us median", "< 50 us", lookup < 50,
           f"(the lookup alone on {runs} new connections: hello without it ~ "
           f"{fresh - lookup if checks else fresh:.0f} us)")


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
        http_times, direct_times, hello_times, paired = [], [], [], []
        for _ in range(10):  # alternating blocks, for the same reason as above
            out = subprocess.run([tool, "http-read", str(runs // 10)],
                                 capture_output=True, text=True, check=True).stdout
            http_times += [int(line) / 1000 for line in out.split()]
            out = subprocess.run([tool, "read", str(runs // 10), commands],
                                 capture_output=True, text=True, check=True).stdout
            direct_times += [int(line) / 1000 for line in out.split()]
            paired.append(statistics.median(http_times[-(runs // 10):]) /
                          statistics.median(direct_times[-(runs // 10):]))
            out = subprocess.run([tool, "http-hello", str(runs)],
                                 capture_output=True, text=True, check=True).stdout
            hello_times += [int(line) / 1000 for line in out.split()]
    finally:
        w.stop_service()
    http_ms, direct_ms = statistics.median(http_times), statistics.median(direct_times)
    hello_ms = statistics.median(hello_times)
    ratio = http_ms / direct_ms
    report("/v1/read, service", f"{http_ms:.2f} ms median", note=f"({count} commands a read)")
    report("same commands, bare PC/SC client", f"{direct_ms:.2f} ms median")
    report("one HTTP exchange, hello kept alive", f"{hello_ms * 1000:.0f} us median",
           note=f"(what any request adds to its work: {hello_ms / direct_ms:.3f}x a bare read)")
    low, _, high = statistics.quantiles(paired, n=4)
    report("/v1/read, service / bare client", f"{ratio:.3f}x", "<= 1.05x", ratio <= 1.05,
           f"(block by block: median {statistics.median(paired):.3f}x, quartiles {low:.3f}x-"
           f"{high:.3f}x)")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    binary = os.path.join(build, "src", "main", "oskel-cindermoor")
    tool = os.path.join(build, "bench", "oskel-bench-tool")
    go = os.path.join(build, "bench", "hello_server")
    for path in (binary, tool):
        if not os.path.exists(path):
            sys.exit(f"{path} missing: cmake --preset bench && cmake --build --preset bench")
    if not os.path.exists(go):
        print(f"{go} missing (go not installed: scripts/deps.sh bench): no Go peer", flush=True)
        go = None
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    if re.search(r"lib(a|ub|t)san", linked):
        sys.exit(f"{binary} is built with sanitizers: its figures would say nothing "
                 "(cmake --preset bench -DOSKEL_SANITIZE=)")
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]",
                        subprocess.run(["readelf", "-d", binary], capture_output=True,
                                       text=True).stdout)
    cpu = ""
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f
                    if line.startswith("model name")), platform.machine())
    print(f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}, load average "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    print(f"Service needs: {' '.join(needed)}", flush=True)
    # The servers' ports lie in Linux's default ephemeral range: a client connecting while a
    # server starts could be given the server's own port and connect to itself, and then hold
    # the port the server is about to bind. The bench's network namespace is its own.
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("49152 60999")
    with World() as w:
        idle(w, binary, go, 5 if quick else 60)
        startup(w, binary, go, tool, 6 if quick else 30)
        http(w, binary, go, 2 if quick else 5, 1 if quick else 3)
        peer_check(w, binary, tool, 20 if quick else 200)
        card(w, binary, tool, 10 if quick else 100)
    print("\n| Figure | Measured | Target | Met | |\n|---|---|---|---|---|")
    for row in results:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
