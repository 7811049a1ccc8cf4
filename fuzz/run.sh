#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time on its seed corpus.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]   (every target when none is named)
#
# New inputs go to a temporary corpus; the seed folder in the repository is only read. A crash
# or a broken property stops the run with a non-zero status and leaves the reproducer in
# BUILD_DIR/fuzz/artifacts/<target>/; replay it with `BUILD_DIR/fuzz/<target> <file>`.
set -euo pipefail

build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode_fuzzer request_fuzzer card_fuzzer cert_fuzzer command_fuzzer)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for t in "${targets[@]}"; do
  artifacts="$build/fuzz/artifacts/$t"
  mkdir -p "$work/$t" "$artifacts"
  dict=()
  [ -f "$here/$t.dict" ] && dict=(-dict="$here/$t.dict")
  echo "fuzz: $t for ${seconds}s" >&2
  # -timeout: one input taking this long is a finding (a hang); -rss_limit_mb: so is this much
  # memory. -max_len: room for a file of 4096 bytes and more in card answers.
  if ! "$build/fuzz/$t" "$work/$t" "$here/corpus/$t" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "${dict[@]}" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log" >&2
    echo "fuzz: $t FAILED; reproducer in $artifacts" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_runs|stat::new_units_added)' "$work/$t.log" |
    sed "s/^/fuzz: $t /" >&2 || true
done
echo "fuzz: all ${#targets[@]} targets ran clean" >&2
