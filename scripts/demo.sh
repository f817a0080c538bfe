#!/usr/bin/env bash
# The demo on a fresh machine: installs and builds, boots the guest, starts a simulated
# CANopen device (node 5) on can1 and runs examples/first_steps.py on can0.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--in-guest" ]; then
  tests/vm/can-up.sh 500000 can1
  server_out=$(mktemp)
  server_log=$(mktemp)
  python3 tests/peer/sdo_server.py -i can1 --nodes 5 >"$server_out" 2>"$server_log" &
  server=$!
  trap 'kill $server 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q READY "$server_out" && break; sleep 0.1; done
  if ! grep -q READY "$server_out"; then
    echo "demo: the simulated device did not start:" >&2
    cat "$server_log" >&2
    exit 1
  fi
  echo "demo: a simulated CANopen device (node 5) listens on can1; running examples/first_steps.py on can0"
  echo "demo: (the INTERFACE lines are the link's own diagnostics)"
  python3 examples/first_steps.py --interface can0 --node 5
  exit
fi

scripts/install-deps.sh
"${PYTHON:-python3}" -m pip install -q --no-build-isolation .
exec tests/vm/run.sh scripts/demo.sh --in-guest
