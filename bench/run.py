#!/usr/bin/env python3
"""The benchmarks of `make bench`, run in a private PC/SC world (own network namespace, own
pcscd with the virtual reader driver and the virtual sample card; tests/world/world.py), on
the optimised build. Each figure is printed next to its target and, where the floor (a minimal
C server answering the same bytes, bench/floor.c) has the same figure, as a ratio to the
floor's in the same run. Nothing here passes or fails: the figures are for reading
(bench/README.md records the latest ones).

Usage: bench/run.py BUILD_DIR [--quick] [--only SECTION,...]
  BUILD_DIR   a build with the benchmarks (preset bench): src/main/oskel-cindermoor,
              bench/oskel-bench-tool and bench/oskel-floor
  --quick     shorter runs (for trying the script, not for figures)
  --only      run only these sections (names as in SECTIONS below)
"""

import os
import platform
import re
import resource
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
                     raise_descriptor_limit, read_reply, request)
from world import World  # noqa: E402

SERVICE_PORT = 47613
NGINX_PORT = 47614
GO_PORT = 47615
FLOOR_PORT = 47616


def wrk_script(body):
    return f"""wrk.method = "POST"
wrk.body = '{body}'
wrk.headers["Host"] = "127.0.0.1:47613"
wrk.headers["Origin"] = "http://localhost:3000"
wrk.headers["Content-Type"] = "application/json"
"""


# Requests that a card route refuses before it would touch the card: a read without consent
# (answered 200 with the code "consent") and a sign request (a 48-byte digest in base64, a name)
# whose last member has the wrong type, so that the whole body is decoded before the 400.
REFUSED = {
    "refused /v1/read (no consent)": ("/v1/read", '{"consent":false}'),
    "refused /v1/sign (bad body)": (
        "/v1/sign", '{"consent":true,"digest":"' + "A" * 64 + '","name":"Holder Name",'
        '"certSha256":1}'),
}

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


def report(name, value, target="", ok=None, note="", floor=""):
    """One figure: `floor` is the same figure of the floor's as a ratio (or a difference)."""
    met = "" if ok is None else ("yes" if ok else "NO")
    results.append((name, value, floor, target, met, note))
    print(f"  {name:<50} {value:>20} {floor:>12}   "
          f"{'target ' + target if target else '':<24}{' met: ' + met if met else ''}"
          f"{'   ' + note if note else ''}", flush=True)


def against(value, floor, unit=""):
    """`value` as a factor of the floor's figure, or as a difference where the floor's is 0."""
    if floor:
        return f"{value / floor:.2f}x floor"
    return f"floor +{value:g}{unit}"


def exchange(sock, raw):
    """One request on a kept connection; the whole reply's bytes."""
    sock.sendall(raw)
    return read_reply(sock).raw


def hello_on(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        reply = exchange(s, request())
    assert reply.endswith(HELLO), reply
    return reply


class Bench:
    """What every section is given: the world, the programs and how long to run."""

    def __init__(self, w, binary, floor, go, tool, quick):
        self.w, self.binary, self.floor, self.go, self.tool = w, binary, floor, go, tool
        self.quick = quick

    def script(self, name, body="{}"):
        """A wrk script posting `body` with the hello's fields, in the world's folder."""
        path = os.path.join(self.w.dir, name + ".lua")
        with open(path, "w") as f:
            f.write(wrk_script(body))
        return path


class Servers:
    """The service and its peers, each answering the same hello: the floor, nginx with one
    worker and a minimal Go net/http server (left out when the build has none). `pids` maps a
    name to the process that serves, the service first and the floor second."""

    def __init__(self, bench):
        self.w, self.binary, self.floor, self.go = bench.w, bench.binary, bench.floor, bench.go
        self.conf = os.path.join(self.w.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(dir=self.w.dir, port=NGINX_PORT,
                                      body=HELLO.decode().replace("\n", "\\n")))
        self.peers = []
        self.pids = {}
        self.ports = {"service": SERVICE_PORT, "floor": FLOOR_PORT, "nginx": NGINX_PORT}
        if self.go:
            self.ports["go"] = GO_PORT

    def commands(self):
        """How each peer is started: {name: argv}."""
        commands = {"floor": [self.floor, str(FLOOR_PORT)],
                    "nginx": [shutil.which("nginx"), "-c", self.conf, "-p", self.w.dir]}
        if self.go:
            commands["go"] = [self.go, str(GO_PORT)]
        return commands

    def start(self):
        self.pids["service"] = self.w.start_service(self.binary, "-dev").pid
        for name, command in self.commands().items():
            process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.peers.append((name, process))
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
        for name, process in self.peers:
            process.send_signal(signal.SIGQUIT if name == "nginx" else signal.SIGTERM)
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


def idle(bench):
    seconds = 5 if bench.quick else 60
    print(f"Idle: resident memory after one hello, then wake-ups over {seconds} s", flush=True)
    with Servers(bench) as servers:
        time.sleep(1)
        rss = {name: proc_status(pid)["rss_kb"] / 1024 for name, pid in servers.pids.items()}
        status = proc_status(servers.pids["service"])
        parts = sorted(mapped_rss(servers.pids["service"]).items(), key=lambda kv: -kv[1])
        breakdown = ", ".join(f"{name} {kb / 1024:.2f}" for name, kb in parts if kb >= 100)
        report("idle VmRSS after one hello, service", f"{rss['service']:.2f} MiB", "<= 2.0 MiB",
               rss["service"] <= 2.0, f"({breakdown}; {status['threads']} threads)",
               against(rss["service"], rss["floor"]))
        for name in servers.pids:
            if name != "service":
                report(f"idle VmRSS after one hello, {name}", f"{rss[name]:.2f} MiB",
                       floor=against(rss[name], rss["floor"]) if name != "floor" else "")
        before = {name: context_switches(pid) for name, pid in servers.pids.items()}
        time.sleep(seconds)
        woke = {name: context_switches(pid) - before[name] for name, pid in servers.pids.items()}
        report(f"wake-ups in {seconds} s idle, service", f"{woke['service']} context switches",
               "0", woke["service"] == 0, "(all threads, voluntary and not)",
               against(woke["service"], woke["floor"]))
        for name in servers.pids:
            if name != "service":
                report(f"wake-ups in {seconds} s idle, {name}", f"{woke[name]} context switches",
                       floor=against(woke[name], woke["floor"]) if name != "floor" else "")


def startup(bench):
    runs = 6 if bench.quick else 30
    print("Start-up: exec to the first hello answered", flush=True)
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home)
    servers = Servers(bench)
    commands = {"service": (SERVICE_PORT, [bench.binary, "-dev"])}
    for name, command in servers.commands().items():
        commands[name] = (servers.ports[name], command)
    times = {name: [] for name in commands}
    for _ in range(3):  # alternating blocks
        for name, (port, command) in commands.items():
            out = subprocess.run([bench.tool, "startup", str(max(1, runs // 3)), str(port),
                                  *command], env=env, capture_output=True, text=True,
                                 check=True).stdout
            times[name] += [int(line) / 1000 for line in out.split()]
    shutil.rmtree(home, ignore_errors=True)
    median = {name: statistics.median(t) for name, t in times.items()}
    report("exec to first hello, service", f"{median['service']:.2f} ms median", "< 8 ms",
           median["service"] < 8,
           f"(min {min(times['service']):.2f}, max {max(times['service']):.2f} over "
           f"{len(times['service'])} runs)", against(median["service"], median["floor"]))
    for name in commands:
        if name != "service":
            report(f"exec to first hello, {name}", f"{median[name]:.2f} ms median",
                   floor=against(median[name], median["floor"]) if name != "floor" else "")
    ratio = median["service"] / median["floor"]
    fastest = min(times["service"]) / min(times["floor"])
    report("exec to first hello, service / floor", f"{ratio:.2f}x", "<= 1.5x", ratio <= 1.5,
           f"(of the medians; of the fastest runs {fastest:.2f}x: a busy machine lengthens the "
           "median more than the fastest)")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(port, connections, seconds, script, pid, path="/v1/hello"):
    """One wrk run: requests/s, p99 in ms, time-outs, CPU of the server in µs per request."""
    cpu = cpu_seconds(pid)
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
                          "--timeout", "2s", "-s", script, f"http://127.0.0.1:{port}{path}"],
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
            "cpu_us": cpu * 1e6 / max(requests, 1), "requests": requests}


def summary(runs):
    """The figures of several wrk runs of one server: medians, the worst p99, all time-outs."""
    return {"rps": statistics.median(x["rps"] for x in runs),
            "p99": max(x["p99"] for x in runs),
            "cpu_us": statistics.median(x["cpu_us"] for x in runs),
            "timeouts": sum(x["timeouts"] for x in runs),
            "bad": sum(1 for x in runs if x["timeouts"]),
            "errors": sum(x["errors"] for x in runs)}


def hello(bench):
    seconds, rounds = (2, 1) if bench.quick else (5, 3)
    script = bench.script("hello")
    with Servers(bench) as servers:
        for connections in (64, 1000):
            print(f"Hello at {connections} connections (wrk -t1 -c{connections}), the servers "
                  "taking turns", flush=True)
            runs = {name: [] for name in servers.pids}
            for _ in range(rounds):  # alternating, so a passing disturbance hits all alike
                for name, pid in servers.pids.items():
                    runs[name].append(wrk(servers.ports[name], connections, seconds, script, pid))
            figures = {name: summary(r) for name, r in runs.items()}
            low = figures["floor"]
            for name, f in figures.items():
                versus = "" if name == "floor" else (
                    f" ({against(f['p99'], low['p99'])})")
                cpu_versus = "" if name == "floor" else (
                    f" ({against(f['cpu_us'], low['cpu_us'])})")
                report(f"hello at {connections}, {name}", f"{f['rps']:.0f} requests/s",
                       floor="" if name == "floor" else against(f["rps"], low["rps"]),
                       note=f"p99 {f['p99']:.2f} ms{versus} (worst of {rounds}); CPU "
                            f"{f['cpu_us']:.1f} us a request{cpu_versus}; time-outs "
                            f"{f['timeouts']} in {f['bad']} of {rounds} runs; non-2xx "
                            f"{f['errors']}")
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
            cpu = ours["cpu_us"] / low["cpu_us"]
            report(f"hello at {connections}, CPU a request, service / floor", f"{cpu:.2f}x",
                   "<= 1.05x", cpu <= 1.05,
                   f"({ours['cpu_us']:.1f} us against {low['cpu_us']:.1f} us; nginx "
                   f"{nginx['cpu_us'] / low['cpu_us']:.2f}x)")


# The system calls that a server of this kind makes while it serves, counted one by one; any
# other is counted under "other". Only those the running kernel can trace are asked for.
NAMED_CALLS = ["read", "write", "recvfrom", "sendto", "recvmsg", "sendmsg", "readv", "writev",
               "epoll_wait", "epoll_pwait", "epoll_ctl", "accept", "accept4", "close", "futex",
               "nanosleep", "sched_yield", "getpid", "tgkill", "rt_sigreturn", "setsockopt",
               "getsockopt", "getpeername", "getsockname", "timerfd_settime", "madvise"]


def traceable_calls():
    for root in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing"):
        folder = os.path.join(root, "events", "syscalls")
        if os.path.isdir(folder):
            return [c for c in NAMED_CALLS
                    if os.path.isdir(os.path.join(folder, "sys_enter_" + c))]
    return []


def count_calls(pid, run, out):
    """The system calls all threads of `pid` make while `run()` runs: (total, {name: count},
    what run() returned). Counted by perf on the kernel's system call tracepoints (every entry,
    nothing sampled, the server not stopped), else by strace -c, which stops the server at each
    call and so changes how requests bunch between its waits. `out`: a file for the counts."""
    if shutil.which("perf"):
        events = ["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{c}"
                                               for c in traceable_calls()]
        counter = subprocess.Popen(["perf", "stat", "-x,", "-o", out, "-e", ",".join(events),
                                    "-p", str(pid)], stderr=subprocess.DEVNULL)
    else:
        counter = subprocess.Popen(["strace", "-c", "-f", "-U", "name,calls", "-o", out, "-p",
                                    str(pid)], stderr=subprocess.DEVNULL)
    time.sleep(1)  # attached; an idle server makes no calls meanwhile
    try:
        value = run()
    finally:
        counter.send_signal(signal.SIGINT)
        counter.wait(30)
    counts, total = {}, 0
    with open(out) as f:
        for line in f:
            if "," in line:  # perf: count,unit,event,...
                fields = line.split(",")
                if not fields[0].isdigit():
                    continue
                event = fields[2]
                if event == "raw_syscalls:sys_enter":
                    total = int(fields[0])
                elif int(fields[0]):
                    counts[event.removeprefix("syscalls:sys_enter_")] = int(fields[0])
            else:  # strace: name calls
                fields = line.split()
                if len(fields) == 2 and fields[1].isdigit():
                    if fields[0] == "total":
                        total = int(fields[1])
                    else:
                        counts[fields[0]] = int(fields[1])
    os.unlink(out)
    return total, counts, value


def system_calls(bench):
    seconds = 2 if bench.quick else 5
    counted = shutil.which("perf") is not None
    how = ("perf stat on the system call tracepoints" if counted else
           "strace -c, perf missing: the target is not judged")
    print(f"System calls a kept-alive hello at 64 connections ({how}; all threads of the "
          "server, a run of wrk each)", flush=True)
    script = bench.script("hello")
    with Servers(bench) as servers:
        calls = {}
        for name, pid in servers.pids.items():
            wrk(servers.ports[name], 64, 1, script, pid)  # warm, with all its threads started
            total, counts, run = count_calls(
                pid, lambda: wrk(servers.ports[name], 64, seconds, script, pid),
                os.path.join(bench.w.dir, "calls"))
            calls[name] = (total / run["requests"], {c: n / run["requests"]
                                                    for c, n in counts.items()})
        for name, (each, counts) in calls.items():
            named = sorted(counts.items(), key=lambda kv: -kv[1])
            shown = [f"{c} {n:.2f}" for c, n in named if n >= 0.01]
            other = each - sum(counts.values())
            if other >= 0.01:
                shown.append(f"other {other:.2f}")
            # Under strace the server runs so slowly that the next request is always there
            # before it reads again: its receives that find nothing vanish from the count.
            is_service = name == "service"
            report(f"system calls a kept-alive hello, {name}", f"{each:.2f}",
                   "<= 2.3" if is_service else "", each <= 2.3 if is_service and counted else None,
                   f"({', '.join(shown)})",
                   "" if name == "floor" else against(each, calls["floor"][0]))


def refusals(bench):
    seconds, rounds = (2, 1) if bench.quick else (5, 3)
    print("Card routes refused before the card, at 64 connections, against a hello of the same "
          "server (the service and the floor taking turns)", flush=True)
    scripts = {"hello": ("/v1/hello", bench.script("hello"))}
    for kind, (path, body) in REFUSED.items():
        scripts[kind] = (path, bench.script(re.sub(r"\W+", "-", kind).strip("-"), body))
    with Servers(bench) as servers:
        names = ("service", "floor")
        runs = {(kind, name): [] for kind in scripts for name in names}
        for _ in range(rounds):
            for kind, (path, script) in scripts.items():
                for name in names:
                    pid = servers.pids[name]
                    runs[kind, name].append(wrk(servers.ports[name], 64, seconds, script, pid,
                                                path))
        figures = {key: summary(r) for key, r in runs.items()}
    for kind in REFUSED:
        for name in names:
            f, hello_cpu = figures[kind, name], figures["hello", name]["cpu_us"]
            low = figures[kind, "floor"]["cpu_us"]
            report(f"{kind}, {name}", f"{f['cpu_us']:.1f} us a request",
                   floor="" if name == "floor" else against(f["cpu_us"], low),
                   note=f"({f['cpu_us'] / hello_cpu:.2f}x its hello's {hello_cpu:.1f} us; "
                        f"{f['rps']:.0f} requests/s; time-outs {f['timeouts']})")
        ours = figures[kind, "service"]["cpu_us"] / figures["hello", "service"]["cpu_us"]
        report(f"{kind}, service / its hello", f"{ours:.2f}x CPU", "<= 1.1x", ours <= 1.1)


def connection_memory(bench):
    count = 200 if bench.quick else 1000
    print(f"Memory a kept-alive idle connection: VmRSS with {count + 1} connections against "
          f"with 1, each after one hello, divided by {count} (against the floor: the "
          "difference, its own being about 0)", flush=True)
    raise_descriptor_limit(count + 256)
    with Servers(bench) as servers:
        each = {}
        for name, pid in servers.pids.items():
            port = servers.ports[name]
            kept = []
            try:
                def open_one():
                    s = socket.create_connection(("127.0.0.1", port))
                    assert exchange(s, request()).endswith(HELLO)
                    kept.append(s)

                open_one()
                time.sleep(0.5)
                before = proc_status(pid)["rss_kb"]
                for _ in range(count):
                    open_one()
                time.sleep(1)  # well within the service's idle time-out (10 s)
                after = proc_status(pid)["rss_kb"]
            finally:
                for s in kept:
                    s.close()
            each[name] = (after - before) * 1024 / count
    for name, size in each.items():
        is_service = name == "service"
        report(f"memory a kept-alive idle connection, {name}", f"{size:.0f} bytes",
               "<= 600 bytes" if is_service else "", size <= 600 if is_service else None,
               floor="" if name == "floor" else f"floor {size - each['floor']:+.0f} bytes")


def peer_check(bench):
    runs = 20 if bench.quick else 200
    tool = bench.tool
    print("Peer-owner check: what it adds to a hello on a new connection", flush=True)
    w = bench.w
    w.start_service(bench.binary, "-dev")
    floor = subprocess.Popen([bench.floor, str(FLOOR_PORT)])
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
        fresh = {}
        for name, port in (("service", SERVICE_PORT), ("floor", FLOOR_PORT)):
            out = subprocess.run([tool, "fresh", str(runs), str(port)], capture_output=True,
                                 text=True, check=True).stdout
            fresh[name] = statistics.median(int(line) for line in out.split())
    finally:
        floor.terminate()
        floor.wait(10)
        w.stop_service()
    out = subprocess.run([tool, "peer-lookup", str(runs)], capture_output=True, text=True,
                         check=True).stdout
    lookup = statistics.median(int(line) for line in out.split())
    report("hello on a new connection, service", f"{fresh['service']:.0f} us median", note=(
        "(the service makes the peer-owner lookup)" if checks else
        "(this build makes no peer-owner lookup)"), floor=against(fresh["service"],
                                                                   fresh["floor"]))
    report("hello on a new connection, floor", f"{fresh['floor']:.0f} us median")
    report("peer-owner check a connection", f"{lookup:.0f} us median", "< 50 us", lookup < 50,
           f"(the lookup alone on {runs} new connections: hello without it ~ "
           f"{fresh['service'] - lookup if checks else fresh['service']:.0f} us)")


def pin(pids, cpus):
    """Every thread of each process in `pids` allowed only `cpus` (threads started later take
    their starter's)."""
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            os.sched_setaffinity(int(task), cpus)


def children_switches():
    """Context switches of the ended children of this process so far, voluntary or not."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_nvcsw + usage.ru_nivcsw


def card_blocks(tool, runs, commands, service_pid):
    """`/v1/read` and the bare client in 10 alternating blocks, and hellos on kept-alive
    connections to the service and to the floor after each: lists of ms, each block's ratio of
    medians, and the context switches a read (the service's threads and its HTTP client; the bare
    client)."""
    times = {"http": [], "direct": [], "hello": [], "floor": []}
    paired = []
    switches = {"service": 0, "http client": 0, "bare client": 0}
    block = max(1, runs // 10)
    for _ in range(10):  # alternating blocks, for the same reason as above
        service, children = context_switches(service_pid), children_switches()
        out = subprocess.run([tool, "http-read", str(block)],
                             capture_output=True, text=True, check=True).stdout
        times["http"] += [int(line) / 1000 for line in out.split()]
        switches["service"] += context_switches(service_pid) - service
        switches["http client"] += children_switches() - children
        children = children_switches()
        out = subprocess.run([tool, "read", str(block), commands],
                             capture_output=True, text=True, check=True).stdout
        times["direct"] += [int(line) / 1000 for line in out.split()]
        switches["bare client"] += children_switches() - children
        paired.append(statistics.median(times["http"][-block:]) /
                      statistics.median(times["direct"][-block:]))
        for name, port in (("hello", SERVICE_PORT), ("floor", FLOOR_PORT)):
            out = subprocess.run([tool, "http-hello", str(runs), str(port)],
                                 capture_output=True, text=True, check=True).stdout
            times[name] += [int(line) / 1000 for line in out.split()]
    return times, paired, {name: n / (10 * block) for name, n in switches.items()}


def switches_note(switches):
    return (f"context switches a read: service {switches['service']:.1f} + its client "
            f"{switches['http client']:.1f}, bare client {switches['bare client']:.1f}")


def card(bench):
    runs = 10 if bench.quick else 100
    w, tool = bench.w, bench.tool
    print("Card path: /v1/read of the sample card against the same PC/SC work without HTTP, "
          "unpinned, then with every process on one processor", flush=True)
    w.start_pcscd()
    sample = w.insert(0)
    w.start_service(bench.binary, "-dev")
    floor = subprocess.Popen([bench.floor, str(FLOOR_PORT)])
    everywhere = os.sched_getaffinity(0)
    pinned = None
    try:
        with connect() as s:
            reply = exchange(s, READ)
            assert b'"ok":true' in reply, reply
            commands = os.path.join(w.dir, "read.apdus")
            with open(commands, "w") as f:
                f.write("\n".join(sample.trace()) + "\n")
        count = len(sample.trace())
        times, paired, switches = card_blocks(tool, runs, commands, w.service.pid)
        if len(everywhere) > 1:
            # This process too: the virtual card answers pcscd from one of its threads, and the
            # clients started from here take its processor.
            processes = [os.getpid(), w.pcscd.pid, w.service.pid, floor.pid]
            pin(processes, {min(everywhere)})
            try:
                pinned = card_blocks(tool, runs, commands, w.service.pid)
            finally:
                pin(processes, everywhere)
    finally:
        floor.terminate()
        floor.wait(10)
        w.stop_service()
    http_ms, direct_ms = statistics.median(times["http"]), statistics.median(times["direct"])
    hello_ms, floor_ms = statistics.median(times["hello"]), statistics.median(times["floor"])
    ratio = http_ms / direct_ms
    report("/v1/read, service", f"{http_ms:.2f} ms median", note=f"({count} commands a read)")
    report("same commands, bare PC/SC client", f"{direct_ms:.2f} ms median")
    report("one HTTP exchange, hello kept alive", f"{hello_ms * 1000:.0f} us median",
           note=f"(what any request adds to its work: {hello_ms / direct_ms:.3f}x a bare read)",
           floor=against(hello_ms, floor_ms))
    report("one HTTP exchange, floor", f"{floor_ms * 1000:.0f} us median")
    low, _, high = statistics.quantiles(paired, n=4)
    report("/v1/read, service / bare client", f"{ratio:.3f}x", "<= 1.04x", ratio <= 1.04,
           f"(block by block: median {statistics.median(paired):.3f}x, quartiles {low:.3f}x-"
           f"{high:.3f}x; {switches_note(switches)})")
    if pinned:
        times, paired, switches = pinned
        http_ms, direct_ms = statistics.median(times["http"]), statistics.median(times["direct"])
        ratio = http_ms / direct_ms
        low, _, high = statistics.quantiles(paired, n=4)
        report("/v1/read, service / bare client, one processor", f"{ratio:.3f}x", "<= 1.02x",
               ratio <= 1.02, f"({http_ms:.2f} against {direct_ms:.2f} ms; block by block: "
               f"median {statistics.median(paired):.3f}x, quartiles {low:.3f}x-{high:.3f}x; "
               f"{switches_note(switches)})")


# The sections of a run, in order; each is given the Bench. A further measurement (a flood of
# connections, say) is a function of its own module in bench/, imported here and added to this
# list where it should run; its figures go through report() like the others.
SECTIONS = [idle, startup, hello, system_calls, refusals, connection_memory, peer_check, card]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    only = None
    if "--only" in sys.argv[2:-1]:
        only = sys.argv[sys.argv.index("--only") + 1].split(",")
        unknown = set(only) - {s.__name__ for s in SECTIONS} - {"flood"}
        if unknown:
            sys.exit(f"no section {', '.join(sorted(unknown))}: "
                     f"{', '.join(s.__name__ for s in SECTIONS)}")
    binary = os.path.join(build, "src", "main", "oskel-cindermoor")
    tool = os.path.join(build, "bench", "oskel-bench-tool")
    floor = os.path.join(build, "bench", "oskel-floor")
    go = os.path.join(build, "bench", "hello_server")
    for path in (binary, tool, floor):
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
        bench = Bench(w, binary, floor, go, tool, quick)
        for section in SECTIONS:
            if only is None or section.__name__ in only:
                section(bench)
    print("\n| Figure | Measured | Floor | Target | Met | |\n|---|---|---|---|---|---|")
    for row in results:
        print("| " + " | ".join(row) + " |")
    print("\nTargets, each beside its figure:")
    for name, value, _, target, met, _ in results:
        if target:
            print(f"  {name:<50} {value:>20}   target {target:<24} met: {met}")
    # Another user's floods run in a world of their own (bench/flood.py), after the rest.
    if only is None or "flood" in only:
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "flood.py"), build] +
                       (["--quick"] if quick else []), check=True)


if __name__ == "__main__":
    main()
