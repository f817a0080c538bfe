#!/usr/bin/env bash
# The benchmarks in one command: builds the engine benchmark and the C peers (bench/), installs
# the module and the peer libraries into build/pytarget (never into the interpreter's own
# site-packages), boots the guest once and runs bench/python_bench.py there, which runs every
# section against our C responder and ends with one table of the goals. Prints figures and
# ratios; judges nothing (a goal not met fails no run).
#
#   bench/run.sh            the full run (a few minutes)
#   bench/run.sh --quick    fewer rounds, to see that everything works
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--in-guest" ]; then
  shift
  tests/vm/can-up.sh 500000 can0 can1
  exec "${VOR_PYTHON:-python3}" bench/python_bench.py --tools build/bench "$@"
fi

PY=${PYTHON:-python3}
target=$PWD/build/pytarget
scripts/install-deps.sh
cmake -S bench -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench
"$PY" -m pip install -q --no-build-isolation --upgrade --target "$target" .
# python-canopen and python-can are the peers the benchmark compares with; nothing else needs
# them, so they go beside the module and only when they are not there yet.
if ! PYTHONPATH=$target "$PY" -c 'import canopen, can' 2>/dev/null; then
  "$PY" -m pip install -q --target "$target" canopen python-can
fi
export PYTHONPATH=$target${PYTHONPATH:+:$PYTHONPATH}
# The guest's figures move with the host's load (other guests, other builds): it is printed
# beside them.
echo "bench/run.sh: host load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
rc=0
VOR_VM_TIMEOUT=${VOR_VM_TIMEOUT:-900} tests/vm/run.sh bench/run.sh --in-guest "$@" || rc=$?
echo "bench/run.sh: the guest ran $(($(date +%s) - start)) s (boot included); host load average" \
  "after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
