#!/usr/bin/env bash
# The stream feed's forwarding rate against one local nats-server, for one
# or more builds of kvx_stream_forward_bench run alternately (so that a
# before/after comparison shares the machine's load), inside a private
# network namespace of its own.
# Usage: tests/stream/forward_bench.sh ROUNDS RECORDS BENCH_BINARY...
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  exec unshare -rn "$0" --inside "$@"
fi
shift
if ip -o link show | grep -qv ': lo:'; then
  echo "forward_bench.sh: not in a private network namespace" >&2
  exit 1
fi
ip link set lo up
ip route add default dev lo
rounds=$1 records=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-forward-bench.XXXXXX")
nats-server -a 127.0.0.1 -p 4299 -js -sd "$work/store" >"$work/nats.log" 2>&1 &
server=$!
trap 'kill "$server"; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do
  if grep -q "Server is ready" "$work/nats.log"; then break; fi
  sleep 0.1
done
for round in $(seq "$rounds"); do
  for bench in "$@"; do
    echo "round $round: $bench"
    "$bench" nats://127.0.0.1:4299 "$records" 1 4 50
  done
done
