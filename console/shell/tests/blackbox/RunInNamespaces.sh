#!/bin/sh
# Runs a test driver in network, process and mount namespaces of its own, so
# the program's instance count sees only the copies this test starts and
# tests can run side by side. Needs root and unshare; without them the test
# is skipped (77), or fails in CI.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare > /dev/null 2>&1; then
  echo "needs root and unshare for namespaces of its own"
  if [ -n "$CI" ]; then exit 1; fi
  exit 77
fi
exec unshare -n -p -f --mount-proc /bin/sh -c 'ip link set lo up && exec "$@"' sh "$@"
