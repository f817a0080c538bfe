#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what it needs, builds, runs the host C++
# tests (under AddressSanitizer and UBSan), the host Python tests, the codec fuzzer for a
# bounded time, and the bus tests inside the QEMU guest. Prints each runner's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}

scripts/install-deps.sh

status=0
summary=()
note() { summary+=("$1"); }

echo "== C++ host tests (ASan+UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOR_BUILD_TESTS=ON \
  -DVOR_BUILD_PYTHON=OFF -DVOR_SANITIZE=address,undefined >/dev/null
cmake --build build/asan
if (cd build/asan && ctest --output-on-failure -j"$(nproc)" -L host); then
  note "ctest host: ok"
else
  status=1; note "ctest host: FAILED"
fi

echo "== Python module"
"$PY" -m pip install -q --no-build-isolation . 
if [ -d tests/python/host ]; then
  set +e
  "$PY" -m pytest -q -p no:cacheprovider --timeout=120 tests/python/host tests/peer
  rc=$?
  set -e
  if [ $rc -eq 0 ] || [ $rc -eq 5 ]; then note "pytest host: ok"; else status=1; note "pytest host: FAILED"; fi
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing the SDO response decoder"
  if scripts/fuzz.sh "${VOR_FUZZ_SECONDS:-30}"; then note "fuzz: ok"; else status=1; note "fuzz: FAILED"; fi
fi

if [ -x tests/vm/run.sh ]; then
  echo "== Bus tests in the guest"
  if VOR_VM_TIMEOUT=${VOR_VM_TIMEOUT:-900} tests/vm/run.sh tests/vm/guest-tests.sh "$ROOT/build/asan"; then
    note "guest: ok"
  else
    status=1; note "guest: FAILED"
  fi
fi

echo "== Summary"
printf '%s\n' "${summary[@]}"
exit $status
