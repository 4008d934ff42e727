#!/bin/sh
# Starts Skyrelay under a temporary board root in fresh network and IPC
# namespaces and measures the status query's round trip.
#   bench/skyrelay_cmd/run.sh [build dir] [requests]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:-$src/build/release}
requests=${2:-10000}
root=$(mktemp -d /tmp/skyrelay-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/netPrivate" "$root/dev" "$root/mnt" "$root/tmp" "$root/sys"
cp "$src/skyrelay/core/tests/fixtures/config_in.ini" "$root/netPrivate/config.ini"
cp "$src/skyrelay/core/tests/fixtures/hostapd.conf" "$root/netPrivate/hostapd.conf"
exec unshare --net --ipc sh -c '
  ip link set lo up
  DRONE_ROOT="$1" "$2/bin/Skyrelay" > "$1/skyrelay.log" 2>&1 &
  pid=$!
  "$2/bin/skyrelay_cmd_bench" "$3"
  rc=$?
  kill -TERM $pid
  wait $pid || true
  exit $rc
' sh "$root" "$build" "$requests"
