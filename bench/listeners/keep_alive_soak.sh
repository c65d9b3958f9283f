#!/bin/sh
# The long form of the listeners' load test: 100 kept-alive clients, one
# call each 100 ms, beside 500 silent and 200 slow-header sockets, for 60 s
# (or SECONDS given), after the burst rounds; prints every call's outcome
# (answered, refused, unanswered) and fails on any unanswered one. Uses the
# fixed ports, so it runs in a network namespace of its own:
#
#   cmake --build build/release --target ombrix
#   bench/listeners/keep_alive_soak.sh [build/release/bin/ombrix] [SECONDS]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/release/bin/ombrix}
export OMBRIX_SOAK_SECONDS=${2:-60}
exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$1"' \
  "$here/../../src/app/tests/node/listener_load_test.mjs" "$program"
