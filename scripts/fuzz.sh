#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/cpp/fuzz) with clang under AddressSanitizer and UBSan in
# their own build directory, then runs each for SECONDS. Exits non-zero when a target crashes
# or fails a check; the reproducer is left in the build directory's artifacts/.
#   scripts/fuzz.sh 30
# VOR_FUZZ_BUILD overrides the build directory (default: build-fuzz in the source tree).
set -euo pipefail

if [[ $# -ne 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS" >&2
  exit 2
fi
seconds=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VOR_FUZZ_BUILD:-$root/build-fuzz}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOR_BUILD_TESTS=ON -DVOR_BUILD_PYTHON=OFF -DVOR_BUILD_FUZZ=ON \
  -DVOR_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target vor_fuzz

status=0
for src in "$root"/tests/cpp/fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus=$build/corpus/$name
  mkdir -p "$corpus" "$build/artifacts"
  echo "== $name for ${seconds}s"
  "$build/tests/cpp/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$corpus" || status=$?
done
exit "$status"
