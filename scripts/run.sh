#!/usr/bin/env bash
# Runs the service in the foreground for `make run`: says where it listens and how to stop it,
# says plainly when its port is already taken, and takes Ctrl-C or SIGTERM as the normal way to
# stop (status 0). The service itself prints nothing.
# Usage: scripts/run.sh BINARY [SERVICE ARGS...]
set -u

binary=$1
shift
host=127.0.0.1
port=47613

# Whether something accepts connections on the service's address (bash's /dev/tcp connects).
listening() { (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; }

taken() {
  echo "run: $host:$port is already taken: another copy of Oskel Cindermoor (a login item?)" \
       "or another program listens there. Stop it first (ss -ltnp 'sport = :$port' shows" \
       "which), then try again." >&2
  exit 1
}

listening && taken

# The origin the build answers, from its CMake cache (binary in BUILD/src/main/).
cache="$(dirname "$binary")/../../CMakeCache.txt"
origin=$(sed -n 's/^OSKEL_PRODUCTION_ORIGIN:[A-Z]*=//p' "$cache" 2>/dev/null)
pages="pages on ${origin:-the production origin}"
for arg in "$@"; do
  [ "$arg" = -dev ] && pages="$pages and http://localhost:3000"
done

# In the background so that this script can take the signals; `wait` returns at once when one
# comes. (A background command of a script ignores SIGINT, so Ctrl-C reaches it through stop.)
"$binary" "$@" &
pid=$!

stop() {
  trap - INT TERM HUP
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  [ "$1" = INT ] && echo  # past the terminal's ^C
  echo "Oskel Cindermoor stopped."
  exit 0
}
trap 'stop INT' INT
trap 'stop TERM' TERM HUP

for _ in $(seq 100); do
  listening && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  echo "Oskel Cindermoor listens on http://$host:$port for $pages — Ctrl-C stops it."
fi

wait "$pid"
status=$?
case $status in
  # The service ends silently with 0 when it finds its port taken (a second copy).
  0) listening && taken; exit 0 ;;
  # Stopped by a signal sent to the service itself (kill, a service manager): a normal stop.
  130 | 143) echo "Oskel Cindermoor stopped."; exit 0 ;;
  *) echo "run: Oskel Cindermoor ended with status $status." >&2; exit "$status" ;;
esac
