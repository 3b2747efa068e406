#!/bin/sh
# Runs a test program in a mount namespace of its own, where it may mount a
# tmpfs that no one else sees. That needs root and unshare; without them the
# test is skipped (77), or fails in CI.
if [ "$(id -u)" -ne 0 ] || ! command -v unshare > /dev/null 2>&1; then
  echo "needs root and unshare for a mount namespace of its own"
  if [ -n "$CI" ]; then exit 1; fi
  exit 77
fi
exec unshare -m --propagation private "$@"
