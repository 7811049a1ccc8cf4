#!/usr/bin/env bash
# Installs the Debian packages that building, testing, the demo or benchmarking needs, and only
# those that are missing, so a second run does nothing. Usage: scripts/deps.sh
# [build|test|demo|bench]...
set -euo pipefail

build=(cmake make g++ pkg-config libboost1.81-dev libboost-json1.81-dev libssl-dev libpcsclite-dev
       dpkg-dev scdoc)
test=(libgtest-dev pcscd vsmartcard-vpcd python3 openssl util-linux iproute2
      clang-16 libclang-rt-16-dev chromium firefox-esr libnss3-tools nodejs tmux pinentry-curses
      valgrind systemd lintian node-typescript
      webkit2gtk-driver xvfb)
# The demo: a private pcscd with the virtual card (Python) and the PIN dialog in its terminal.
demo=(pcscd vsmartcard-vpcd python3 openssl util-linux iproute2 pinentry-curses)
bench=(wrk nginx-light strace golang-go linux-perf)

want=()
for set in "${@:-build}"; do
  case "$set" in
    build) want+=("${build[@]}") ;;
    test) want+=("${build[@]}" "${test[@]}") ;;
    demo) want+=("${build[@]}" "${demo[@]}") ;;
    bench) want+=("${build[@]}" "${test[@]}" "${bench[@]}") ;;
    *) echo "deps.sh: unknown set $set" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
