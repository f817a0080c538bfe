#!/usr/bin/env bash
# The demo on a fresh machine: installs and builds, boots the guest, starts a simulated
# CANopen device (node 5) on can1 and runs examples/first_steps.py on can0.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--in-guest" ]; then
  tests/vm/can-up.sh 500000 can1
  . tests/peer/start-server.sh
  start_sdo_server demo python3 -i can1 --nodes 5 || exit 1
  echo "demo: a simulated CANopen device (node 5) listens on can1; running examples/first_steps.py on can0"
  echo "demo: (the INTERFACE lines are the link's own diagnostics)"
  python3 examples/first_steps.py --interface can0 --node 5
  exit
fi

scripts/install-deps.sh
"${PYTHON:-python3}" -m pip install -q --no-build-isolation .
exec tests/vm/run.sh scripts/demo.sh --in-guest
