#!/usr/bin/env bash
# Configures CAN controllers in the guest for a bitrate and brings them up.
#
# Usage: tests/vm/can-up.sh BITRATE IFACE...   e.g. can-up.sh 500000 can0 can1
#
# The bitrate of a controller can only be set while it is down, so each one
# is taken down first; calling this again with another bitrate is fine.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 BITRATE IFACE..." >&2
  exit 2
fi
bitrate=$1
shift
for dev in "$@"; do
  ip link set "$dev" down
  ip link set "$dev" type can bitrate "$bitrate"
  ip link set "$dev" up
done
