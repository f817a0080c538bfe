#!/usr/bin/env bash
# Runs every test that needs SocketCAN. Meant for the guest:
#
#   tests/vm/run.sh tests/vm/guest-tests.sh BUILD_DIR
#
# BUILD_DIR (or $VOR_BUILD_DIR) is a CMake build tree configured with
# -DVOR_BUILD_TESTS=ON. Runs its vor_bus_tests, then pytest on
# tests/python/bus when that has tests, and exits non-zero if either failed.
# gtest honours GTEST_FILTER and friends, pytest PYTEST_ADDOPTS; run.sh passes
# both into the guest.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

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

bus_tests=$build/tests/cpp/vor_bus_tests
if [[ -x $bus_tests ]]; then
  echo "== vor_bus_tests"
  rc=0
  "$bus_tests" || rc=$?
  if ((rc == 0)); then
    summary+=("vor_bus_tests: passed")
  else
    summary+=("vor_bus_tests: FAILED (exit $rc)")
    failed=1
  fi
else
  # Missing means a broken build, not "nothing to test": it has a test file.
  summary+=("vor_bus_tests: FAILED (no $bus_tests; build with -DVOR_BUILD_TESTS=ON)")
  failed=1
fi

if [[ -d tests/python/bus &&
  -n $(find tests/python/bus -name 'test_*.py' -o -name '*_test.py' | head -n1) ]]; then
  echo "== pytest tests/python/bus"
  rc=0
  # The tree is read-only in the guest: no .pytest_cache.
  "${VOR_PYTHON:-python3}" -m pytest -p no:cacheprovider tests/python/bus || rc=$?
  case $rc in
    0) summary+=("pytest tests/python/bus: passed") ;;
    5) summary+=("pytest tests/python/bus: no tests collected") ;;
    *)
      summary+=("pytest tests/python/bus: FAILED (exit $rc)")
      failed=1
      ;;
  esac
else
  summary+=("pytest tests/python/bus: no tests")
fi

echo "== guest summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
