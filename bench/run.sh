#!/usr/bin/env bash
# The benchmarks in one command: installs what they need, builds the engine benchmark and the
# module, boots the guest once and runs both against the SDO test server (nodes 2-127 on can1,
# ours on can0, both at 500 kbit/s). Prints figures and ratios; judges nothing.
#
#   bench/run.sh            the full run (a few minutes)
#   bench/run.sh --quick    fewer rounds, to see that everything works
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--in-guest" ]; then
  shift
  PY=${VOR_PYTHON:-python3}
  if [ "${1:-}" = "--quick" ]; then
    cpp_args=(--rounds 200 --transfers 5 --repeats 1)
    py_args=(--rounds 100 --transfers 3 --bursts 2 --repeats 1 --flood 1000)
  else
    cpp_args=(--rounds 2100 --transfers 30 --repeats 3)
    py_args=(--rounds 900 --transfers 15 --bursts 9 --repeats 3 --flood 3000)
  fi
  tests/vm/can-up.sh 500000 can0 can1
  . tests/peer/start-server.sh
  start_sdo_server bench "$PY" -i can1 --nodes 2-127 || exit 1

  status=0
  echo "== vor_sdo_bench (C++, engine)"
  build/bench/vor_sdo_bench --iface can0 --node 5 "${cpp_args[@]}" || status=1
  echo
  echo "== python_bench.py (vor_canopen, python-canopen, raw socket)"
  "$PY" bench/python_bench.py --iface can0 --peer can1 --node 5 "${py_args[@]}" || status=1
  exit $status
fi

PY=${PYTHON:-python3}
scripts/install-deps.sh
# python-canopen is the library the benchmark compares with; nothing else needs it.
"$PY" -m pip install -q canopen python-can
cmake -S bench -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench
"$PY" -m pip install -q --no-build-isolation .
VOR_VM_TIMEOUT=${VOR_VM_TIMEOUT:-900} exec tests/vm/run.sh bench/run.sh --in-guest "$@"
