#!/bin/sh
# Records the fixed MCP session of session_record.mjs against a program, or
# records it again and compares it with an earlier record, in a network
# namespace of its own (the session binds 127.0.0.1:17688/17689).
#
#   bench/mcp/session_record.sh record  PROGRAM OUT_DIR
#   bench/mcp/session_record.sh compare PROGRAM RECORD_DIR
#
# compare exits 0 when the transcript and the exported bytes are the same,
# 1 with the differences otherwise. Run as root, or where unshare -n works.
set -eu

usage() {
  echo "usage: $0 record PROGRAM OUT_DIR | compare PROGRAM RECORD_DIR" >&2
  exit 2
}
[ $# -eq 3 ] || usage
mode=$1
program=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

record() {
  unshare -n sh -c 'ip link set lo up && exec node "$1" "$2" "$3"' sh "$here/session_record.mjs" "$program" "$1"
}

case $mode in
  record)
    record "$3"
    ;;
  compare)
    earlier=$(realpath "$3")
    now=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-session-compare-XXXXXX")
    record "$now"
    status=0
    diff -u "$earlier/transcript.txt" "$now/transcript.txt" || status=1
    diff -u "$earlier/exports.txt" "$now/exports.txt" || status=1
    if [ $status -eq 0 ]; then
      echo "same answers and exported bytes as $earlier"
      rm -rf "$now"
    else
      echo "differs from $earlier; this run is in $now" >&2
    fi
    exit $status
    ;;
  *)
    usage
    ;;
esac
