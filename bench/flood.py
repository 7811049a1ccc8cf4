#!/usr/bin/env python3
"""The holder's hellos while another user floods the service (tests/load/flood.py), in a private
world of the bench: p50, p99 and the maximum of a hello on a kept-alive connection opened before
the flood and of a hello on a new connection, with no flood, with processes of another user that
connect and close as fast as they can, and with processes that hold their connections. Nothing
here passes or fails: the figures are for reading (bench/README.md).

Usage: bench/flood.py BUILD_DIR|SERVICE [SERVICE...] [--quick] [--rounds N]
  BUILD_DIR   a build with the service at src/main/oskel-cindermoor (make bench: build/bench)
  SERVICE     service programs to compare side by side: the floods alternate between them,
              round after round, so that a passing disturbance hits each alike
  --quick     2-s floods, one round (for trying the script, not for figures)
  --rounds N  rounds of each flood per service (default 2)
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "world"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))

import world  # noqa: E402

world.ensure_private()

from flood import flood, summary  # noqa: E402

# name, flood kind, processes of the other user
FLOODS = [
    ("no flood", None, 0),
    ("2 connect and close", "connect and close", 2),
    ("3 hold", "hold", 3),
]


def services(arguments):
    found = []
    for path in arguments:
        binary = os.path.join(path, "src", "main", "oskel-cindermoor") if os.path.isdir(path) \
            else path
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary}: no service program")
        linked = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
        if re.search(r"lib(a|ub|t)san", linked):
            sys.exit(f"{binary} is built with sanitizers: its figures would say nothing")
        found.append(os.path.abspath(binary))
    return found


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    rounds = 1 if quick else 2
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    binaries = services([a for a in args if a != "--quick"])
    if not binaries:
        sys.exit(__doc__)
    seconds = 2 if quick else 10
    print(f"The holder's hello while another user floods the service ({seconds}-s floods, "
          f"{rounds} rounds; times in ms)", flush=True)
    figures = {}
    for name, kind, processes in FLOODS:
        for _ in range(rounds):
            for binary in binaries:
                if kind is None:
                    got = flood(binary, "connect and close", 0, seconds / 5)
                else:
                    got = flood(binary, kind, processes, seconds)
                into = figures.setdefault((name, binary), {"kept": [], "new": [], "rate": [],
                                                           "errors": []})
                into["kept"] += got["kept"]
                into["new"] += got["new"]
                into["rate"].append(got["connections"] / seconds)
                into["errors"] += got["errors"]
                if got["answered"]:
                    into["errors"].append(f"{got['answered']} bytes answered to the flood")
    width = max(len(b) for b in binaries)
    print(f"\n| Flood | Service | kept-alive p50 / p99 / max | new connection p50 / p99 / max "
          f"| flood connections/s |\n|---|---|---|---|---|")
    for name, _, _ in FLOODS:
        for binary in binaries:
            f = figures[(name, binary)]
            kept, new = summary(f["kept"]), summary(f["new"])
            rate = sum(f["rate"]) / len(f["rate"]) if name != "no flood" else 0
            shown = binary if len(binaries) > 1 else os.path.basename(binary)
            print(f"| {name} | {shown:<{width if len(binaries) > 1 else 0}} | "
                  f"{kept['p50']:.2f} / {kept['p99']:.2f} / {kept['max']:.2f} | "
                  f"{new['p50']:.2f} / {new['p99']:.2f} / {new['max']:.2f} | {rate:.0f} |"
                  + (f" {'; '.join(f['errors'][:3])}" if f["errors"] else ""), flush=True)


if __name__ == "__main__":
    main()
