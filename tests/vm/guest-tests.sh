#!/usr/bin/env bash
# Runs every test that needs SocketCAN. Meant for the guest:
#
#   tests/vm/run.sh tests/vm/guest-tests.sh BUILD_DIR
#
# BUILD_DIR (or $VOR_BUILD_DIR) is a CMake build tree configured with
# -DVOR_BUILD_TESTS=ON. Runs its vor_bus_tests, then pytest on tests/python/bus
# (the module's bus tests and the SDO test server's bus half), and exits
# non-zero if either failed, ran no test or skipped one: every bus test has to
# run here, nowhere else runs it. Ends with a summary, one line per runner with
# its own count, after the line "== guest summary".
# gtest honours GTEST_FILTER and friends, pytest PYTEST_ADDOPTS; run.sh passes
# both into the guest.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
# pytest_count.
source "$repo/scripts/counts.sh"

build=${1:-${VOR_BUILD_DIR:-}}
if [[ -z $build ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
# Relative to the caller's directory, before we move to the repository.
build=$(cd "$build" && pwd)

if [[ ${VOR_VM:-} != 1 ]]; then
  echo "guest-tests: needs SocketCAN; run it as: tests/vm/run.sh $0 BUILD_DIR" >&2
  exit 2
fi

cd "$repo"
summary=()
failed=0
fail() {
  summary+=("$1")
  failed=1
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

bus_tests=$build/tests/cpp/vor_bus_tests
if [[ -x $bus_tests ]]; then
  echo "== vor_bus_tests"
  rc=0
  "$bus_tests" | tee "$log" || rc=$?
  # gtest's own closing lines: "[==========] N tests from M test suites ran. (T ms total)"
  # and "[  PASSED  ] N tests." (or "[  FAILED  ] ..." / "[  SKIPPED ] ...").
  ran=$(sed -n 's/^\[==========\] \(.* ran\..*\)$/\1/p' "$log" | tail -n 1)
  passed=$(grep -E '^\[  PASSED  \] ' "$log" | tail -n 1 || true)
  counts="${ran:-no count printed}${passed:+; $passed}"
  if ((rc != 0)); then
    fail "gtest vor_bus_tests: FAILED (exit $rc): $counts"
  elif [[ -z $ran || $ran == "0 tests"* ]]; then
    fail "gtest vor_bus_tests: FAILED (no test ran): $counts"
  elif grep -qE '^\[  SKIPPED \] ' "$log"; then
    fail "gtest vor_bus_tests: FAILED (tests skipped; every bus test must run): $counts"
  else
    summary+=("gtest vor_bus_tests: ok: $counts")
  fi
else
  # Missing means a broken build, not "nothing to test": it has test files.
  fail "gtest vor_bus_tests: FAILED (no $bus_tests; build with -DVOR_BUILD_TESTS=ON)"
fi

echo "== pytest tests/python/bus"
rc=0
# The tree is read-only in the guest: no .pytest_cache.
"${VOR_PYTHON:-python3}" -m pytest -p no:cacheprovider --timeout=120 tests/python/bus |
  tee "$log" || rc=$?
counts=$(pytest_count "$log")
case $rc in
  0)
    if [[ $counts == "no count printed" ]]; then
      fail "pytest tests/python/bus: FAILED (pytest printed no count: what ran is unknown)"
    elif [[ $counts == *skipped* ]]; then
      fail "pytest tests/python/bus: FAILED (tests skipped; every bus test must run): $counts"
    else
      summary+=("pytest tests/python/bus: ok: $counts")
    fi
    ;;
  5) fail "pytest tests/python/bus: FAILED (no tests collected; the tree has bus tests): $counts" ;;
  *) fail "pytest tests/python/bus: FAILED (exit $rc): $counts" ;;
esac

echo "== guest summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
