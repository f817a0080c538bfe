#!/usr/bin/env bash
# The demo on a fresh machine: installs and builds, boots the guest, starts a simulated
# CANopen device (node 5) on can1 and runs examples/first_steps.py on can0.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--in-guest" ]; then
  tests/vm/can-up.sh 500000 can1
  server_out=$(mktemp)
  python3 tests/peer/sdo_server.py -i can1 --nodes 5 >"$server_out" &
  server=$!
  trap 'kill $server 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q READY "$server_out" && break; sleep 0.1; done
  python3 examples/first_steps.py --interface can0 --node 5
  exit
fi

scripts/install-deps.sh
"${PYTHON:-python3}" -m pip install -q --no-build-isolation .
exec tests/vm/run.sh scripts/demo.sh --in-guest
