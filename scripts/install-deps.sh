#!/usr/bin/env bash
# Installs everything the build, the tests, the guest and the demo need. Safe to run twice.
set -euo pipefail

APT_PACKAGES=(
  build-essential pkg-config cmake ninja-build
  libasio-dev libmnl-dev libgtest-dev
  can-utils iproute2
  qemu-system-x86 busybox-static kmod cpio
  clang libclang-rt-14-dev
)
PIP_PACKAGES=(scikit-build-core pytest pytest-asyncio pytest-timeout)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
"$PY" -m pip install -q "${PIP_PACKAGES[@]}"
