"""Runs one service run inside the private network and mount namespace that unshare(1) made.

Reads a request from standard input, {"argv": [...], "env": {...}, "cwd": path or null,
"root": path or null}, holds 127.0.0.1:47613 itself so that the service finds its port taken,
says so and ends right after its start-up check, and writes a JSON report to standard output.

With "root", the service runs chrooted in that folder, which gets read-only views of /usr and /etc
and views of /dev and /proc, so that the test can place the program under /Applications without
touching the machine's own root folder. The mounts live and die with this namespace.
"""

import json
import os
import socket
import subprocess
import sys

PORT = 47613
TIMEOUT = 20


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


def prepare_root(root):
    for name in ("usr", "etc"):
        os.makedirs(os.path.join(root, name), exist_ok=True)
        mount("-o", "bind,ro", "/" + name, os.path.join(root, name))
    for name in ("dev", "proc"):
        os.makedirs(os.path.join(root, name), exist_ok=True)
        mount("--bind", "/" + name, os.path.join(root, name))
    # Merged-/usr systems reach their programs and libraries through links at the top.
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        source, target = "/" + name, os.path.join(root, name)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        elif os.path.isdir(source):
            os.makedirs(target, exist_ok=True)
            mount("-o", "bind,ro", source, target)


def main():
    request = json.load(sys.stdin)
    root = request.get("root")
    if root:
        prepare_root(root)

    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", PORT))
    holder.listen(1)

    def enter_root():
        os.chroot(root)
        os.chdir("/")

    report = {"held": True, "status": None, "stdout": "", "stderr": "", "timed_out": False}
    try:
        done = subprocess.run(
            request["argv"],
            env=request["env"],
            cwd=None if root else request.get("cwd"),
            preexec_fn=enter_root if root else None,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=TIMEOUT,
        )
        report.update(
            status=done.returncode,
            stdout=done.stdout.decode(errors="replace"),
            stderr=done.stderr.decode(errors="replace"),
        )
    except subprocess.TimeoutExpired:
        report["timed_out"] = True
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
