#!/bin/sh
# Runs an end-to-end test program in a network namespace of its own, made
# inside the private one the whole suite runs in: only loopback, so two such
# programs never share a port (the status datagrams' UDP port 54200, the
# listeners, the NATS servers) and CTest may run them at the same time.
# Outside a private namespace (the test listing at build time, a run on the
# machine's network) it runs the program as it is: the tests then skip
# themselves, as they always do there.
set -eu
if ip -o link show | grep -qv ': lo:'; then
  exec "$@"
fi
exec unshare -rn sh -c 'ip link set lo up && ip route add default dev lo && exec "$@"' sh "$@"
