#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what it needs, builds, runs the host C++
# tests (under AddressSanitizer and UBSan), the host Python tests, the codec fuzzer for a
# bounded time, and the bus tests inside the QEMU guest. Ends with a summary: one line per
# stage with its runner's own count.
#
# Every stage must run: a stage whose script is missing or not executable, a runner that finds
# no test, and a skipped test all fail the run, with a line that says why. The module is
# installed into build/pytarget, which goes first on PYTHONPATH (the guest gets it too), so
# the machine's site-packages stay untouched. Logs of each stage: build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}
LOGS=$ROOT/build/logs
PYTARGET=$ROOT/build/pytarget

status=0
summary=()
ok() { summary+=("$1: ok: $2"); }
failed() {
  summary+=("$1: FAILED ($2)")
  echo "test.sh: $1: FAILED ($2)" >&2
  status=1
}

# A stage's script that cannot be run fails that stage; said at once, so nobody waits for the
# builds to learn it, and again in the summary.
declare -A cannot=()
need_exec() {  # STAGE SCRIPT
  local why=
  if [[ ! -e $2 ]]; then
    why="$2 is missing"
  elif [[ ! -x $2 ]]; then
    why="$2 is not executable (chmod +x $2)"
  fi
  if [[ -n $why ]]; then
    cannot[$1]="${cannot[$1]:+${cannot[$1]}; }$why"
    echo "test.sh: the $1 stage cannot run: $why" >&2
  fi
}
need_exec fuzz scripts/fuzz.sh
need_exec guest tests/vm/run.sh
need_exec guest tests/vm/guest-tests.sh

# count_line, pytest_count.
source scripts/counts.sh

scripts/install-deps.sh
mkdir -p "$LOGS"

echo "== C++ host tests (ASan+UBSan)"
stage="ctest host (ASan+UBSan)"
if cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOR_BUILD_TESTS=ON \
  -DVOR_BUILD_PYTHON=OFF -DVOR_SANITIZE=address,undefined >/dev/null && cmake --build build/asan; then
  rc=0
  # --no-tests=error: an empty test list is a broken build, not a pass.
  (cd build/asan && ctest --output-on-failure --no-tests=error -j"$(nproc)" -L host) 2>&1 |
    tee "$LOGS/ctest.log" || rc=$?
  counts=$(count_line "$LOGS/ctest.log" '^[0-9]+% tests passed')
  if ((rc != 0)); then
    failed "$stage" "exit $rc: $counts"
  elif grep -q 'The following tests did not run' "$LOGS/ctest.log"; then
    failed "$stage" "tests skipped, every test must run: $counts"
  else
    ok "$stage" "$counts"
  fi
else
  failed "$stage" "the build failed"
fi

echo "== Python module"
stage="pytest host"
if "$PY" -m pip install -q --no-build-isolation --upgrade --target "$PYTARGET" .; then
  export PYTHONPATH="$PYTARGET${PYTHONPATH:+:$PYTHONPATH}"
  rc=0
  "$PY" -m pytest -q -p no:cacheprovider --timeout=120 tests/python/host tests/peer |
    tee "$LOGS/pytest-host.log" || rc=$?
  counts=$(pytest_count "$LOGS/pytest-host.log")
  case $rc in
    0)
      if [[ $counts == "no count printed" ]]; then
        failed "$stage" "pytest printed no count: what ran is unknown"
      elif [[ $counts == *skipped* ]]; then
        failed "$stage" "tests skipped, every test must run: $counts"
      else
        ok "$stage" "$counts"
      fi
      ;;
    5) failed "$stage" "no tests collected, but the tree has host tests: $counts" ;;
    *) failed "$stage" "exit $rc: $counts" ;;
  esac
else
  failed "$stage" "pip could not install the module into $PYTARGET"
fi

echo "== Fuzzing the SDO response decoder"
stage="fuzz"
if [[ -n ${cannot[fuzz]:-} ]]; then
  failed "$stage" "cannot run: ${cannot[fuzz]}"
else
  rc=0
  scripts/fuzz.sh "${VOR_FUZZ_SECONDS:-30}" 2>&1 | tee "$LOGS/fuzz.log" || rc=$?
  # libFuzzer's "Done N runs in S second(s)" for each target, after fuzz.sh's "== NAME for".
  counts=$(awk '/^== .* for [0-9]+s$/ { name = $2 } /^Done [0-9]+ runs/ { printf "%s%s: %s", sep, name, $0; sep = "; " }' \
    "$LOGS/fuzz.log")
  counts=${counts:-no count printed}
  if ((rc != 0)); then
    failed "$stage" "exit $rc: $counts"
  elif [[ $counts != *Done* ]]; then
    failed "$stage" "no fuzz target ran"
  else
    ok "$stage" "$counts"
  fi
fi

echo "== Bus tests in the guest"
stage="guest"
guest_lines=()
if [[ -n ${cannot[guest]:-} ]]; then
  failed "$stage" "cannot run: ${cannot[guest]}"
else
  rc=0
  VOR_VM_TIMEOUT=${VOR_VM_TIMEOUT:-900} tests/vm/run.sh tests/vm/guest-tests.sh "$ROOT/build/asan" |
    tee "$LOGS/guest.log" || rc=$?
  # guest-tests.sh ends with one line per runner, after "== guest summary".
  mapfile -t guest_lines < <(sed -n '/^== guest summary$/,$p' "$LOGS/guest.log" | tail -n +2)
  if ((${#guest_lines[@]} == 0)); then
    failed "$stage" "exit $rc, no guest summary: see $LOGS/guest.log"
  elif ((rc != 0)); then
    failed "$stage" "exit $rc, per runner"
  else
    ok "$stage" "per runner"
  fi
fi

echo "== Summary"
for line in "${summary[@]}"; do
  echo "$line"
  if [[ $line == guest:* ]]; then
    for g in "${guest_lines[@]}"; do echo "  $g"; done
  fi
done
exit $status
