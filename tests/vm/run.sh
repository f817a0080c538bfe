#!/usr/bin/env bash
# Runs one command inside the QEMU test guest, the only place with SocketCAN.
#
# Usage: tests/vm/run.sh [--] CMD ARGS...
#
# The guest sees the host's root read-only, runs CMD as root in the same
# working directory and exits with CMD's status. Its stdout and stderr both
# come out on this script's stdout. Writable in the guest: /tmp, /dev/shm and
# the results directory ($VOR_VM_RESULTS in the guest).
# CAN in the guest: vcan0 is up; can0 and can1 (two SJA1000 controllers on
# one emulated bus) are down and unconfigured, see tests/vm/can-up.sh.
#
# Environment:
#   VOR_VM_TIMEOUT  seconds before the guest is killed (default 900)
#   VOR_VM_BOOT_TIMEOUT  seconds the guest may take to start CMD before it is
#                   killed and booted again, at most twice (default 120)
#   VOR_VM_RESULTS  host directory to share writable with the guest at the same
#                   path, kept afterwards (default: a temporary one, removed)
#   VOR_VM_ACCEL    QEMU accelerator (default tcg,thread=multi; kvm if it works)
#   VOR_PYTHON      interpreter for the guest (default: the real path behind
#                   the host's python3, pyenv shims do not work read-only)
#   Passed into the guest: PATH, HOME, LANG, LC_*, TZ, TERM, PYTHONPATH,
#   VIRTUAL_ENV, *SAN_OPTIONS, GTEST_*, PYTEST_*, CI and every VOR_* variable.
#
# Exit status: CMD's; 124 if the time limit hit; 125 if the guest never
# ran CMD (boot or setup failure; the console log is printed).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${VOR_VM_OUT:-$here/out}
timeout_s=${VOR_VM_TIMEOUT:-900}

[[ ${1:-} == -- ]] && shift
if (($# == 0)); then
  echo "usage: $0 [--] CMD ARGS..." >&2
  exit 2
fi

err() { echo "vm: $*" >&2; }
console_tail() {  # the last N lines the guest printed, on stderr
  tail -n "$1" "$ctl/console.log" | tr -d '\r' >&2
}

case $PWD in
  /tmp)
    # The guest mounts a fresh tmpfs on /tmp.
    err "the working directory /tmp is hidden in the guest (it has its own /tmp)"
    exit 2
    ;;
esac

"$here/build-image.sh"

# Control files live in .vm/ of the share; the rest is the test's.
if [[ -n ${VOR_VM_RESULTS:-} ]]; then
  mkdir -p "$VOR_VM_RESULTS"
  share=$(cd "$VOR_VM_RESULTS" && pwd -P)
  keep=1
else
  mkdir -p "$out/runs"
  share=$(mktemp -d "$out/runs/run.XXXXXX")
  keep=0
fi
ctl=$share/.vm
rm -rf "$ctl"
mkdir -p "$ctl"
host_tmp=$(mktemp -d)
cleanup() {
  rm -rf "$host_tmp"
  if ((keep)); then rm -rf "$ctl"; else rm -rf "$share"; fi
}
trap cleanup EXIT

python=${VOR_PYTHON:-}
if [[ -z $python ]] && command -v python3 >/dev/null; then
  python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')
fi

# The guest's environment, exactly: init starts cmd.sh with env -i.
declare -A genv=()
while read -r name; do
  case $name in
    PATH | HOME | LANG | LC_* | TZ | PYTHONPATH | VIRTUAL_ENV | *SAN_OPTIONS | \
      GTEST_* | PYTEST_* | CI | VOR_*) genv[$name]=${!name} ;;
  esac
done < <(compgen -e)
unset 'genv[VOR_VM_OUT]' 'genv[VOR_VM_TIMEOUT]' 'genv[VOR_VM_BOOT_TIMEOUT]'
# The sbin directories hold ip; the interpreter's own directory goes first so
# that python3 is the real one, not a shim.
gpath=
IFS=: read -r -a dirs <<<"${python:+$(dirname "$python"):}${PATH:-}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
for d in "${dirs[@]}"; do
  [[ -n $d && :$gpath: != *:$d:* ]] && gpath+=${gpath:+:}$d
done
genv[PATH]=$gpath
genv[HOME]=${HOME:-/root}
# The guest's stdout is always a terminal; let colours follow the host's.
if [[ -t 1 ]]; then genv[TERM]=${TERM:-dumb}; else genv[TERM]=dumb; fi
[[ -n $python ]] && genv[VOR_PYTHON]=$python
genv[VOR_VM]=1
genv[VOR_VM_RESULTS]=$share
genv[TMPDIR]=/tmp
# No PYTHONPYCACHEPREFIX: the .pyc files already next to the read-only
# sources are used as they are, while a fresh prefix would make Python
# recompile its whole standard library on every boot (seconds under TCG).
genv[XDG_CACHE_HOME]=/tmp/.cache

{
  echo "# Written by tests/vm/run.sh; run by the guest's init."
  for name in "${!genv[@]}"; do
    printf 'export %s=%q\n' "$name" "${genv[$name]}"
  done
  printf 'cd -- %q || exit 125\n' "$PWD"
  printf 'exec --'
  printf ' %q' "$@"
  printf '\n'
} >"$ctl/cmd.sh"
printf '%s\n' "$share" >"$ctl/path"
case $PWD in
  /tmp/*) printf '%s\n' "$PWD" >"$ctl/keep" ;;  # init binds it back over the guest's /tmp
esac

# KVM is opt-in: where /dev/kvm exists but nesting is broken, the guest
# hangs in the firmware instead of failing.
accel=${VOR_VM_ACCEL:-tcg,thread=multi}

qemu=(
  qemu-system-x86_64
  -machine q35 -accel "$accel" -smp 2 -m 2048
  -nographic -no-reboot -nic none
  -kernel "$out/kernel" -initrd "$out/initramfs.cpio.gz"
  -append "console=ttyS0 quiet loglevel=3 panic=-1 tsc=reliable"
  # QEMU option values escape a comma by doubling it.
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap
  -virtfs "local,path=${share//,/,,},mount_tag=work,security_model=none"
  -object can-bus,id=canbus0
  -device kvaser_pci,canbus=canbus0
  -device kvaser_pci,canbus=canbus0
)

# Show only what the command prints, between init's markers; boot noise goes
# to the log alone. The end marker may trail an unfinished last line.
filter='
s/\r$//
/@@vor-vm-begin@@/,/@@vor-vm-end@@/{
  /@@vor-vm-begin@@/d
  /@@vor-vm-end@@/{
    s/@@vor-vm-end@@.*//
    /^$/d
  }
  p
}'

# QEMU's console goes through a FIFO into the filter, so that both PIDs are
# known: the filter must drain before we exit, and a signal to us must stop
# QEMU (timeout(1) puts it into a process group of its own, where ^C does not
# reach). QEMU's stdin is /dev/null: with a terminal there, -nographic would
# make it raw and swallow ^C.
qemu_pid=
signalled=0
stop() {
  signalled=$1
  [[ -z $qemu_pid ]] || kill -TERM "$qemu_pid" 2>/dev/null || true
}
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP
# Under TCG the guest kernel now and then hangs before its first line. A guest that has not started the
# command within the boot limit is killed and booted again, twice at most.
boot_limit=${VOR_VM_BOOT_TIMEOUT:-120}
for boot in 1 2 3; do
  rm -f "$host_tmp/console" "$host_tmp/boot-hung"
  mkfifo "$host_tmp/console"
  tee "$ctl/console.log" <"$host_tmp/console" | sed -u -n "$filter" &
  filter_pid=$!
  timeout -k 10 "$timeout_s" "${qemu[@]}" </dev/null >"$host_tmp/console" &
  qemu_pid=$!
  (
    for ((s = 0; s < boot_limit; s++)); do
      sleep 1
      kill -0 "$qemu_pid" 2>/dev/null || exit 0
      grep -q -F @@vor-vm-begin@@ "$ctl/console.log" 2>/dev/null && exit 0
    done
    : >"$host_tmp/boot-hung"
    kill -TERM "$qemu_pid" 2>/dev/null || true
  ) &
  watch_pid=$!
  ((signalled)) && stop "$signalled"
  qemu_rc=0
  while :; do
    wait "$qemu_pid" && qemu_rc=0 || qemu_rc=$?
    kill -0 "$qemu_pid" 2>/dev/null || break
  done
  kill "$watch_pid" 2>/dev/null || true
  wait "$watch_pid" 2>/dev/null || true
  wait "$filter_pid" || true
  if ((signalled)) || [[ ! -f $host_tmp/boot-hung ]]; then break; fi
  err "the guest hung while booting (no command started within ${boot_limit}s; VOR_VM_BOOT_TIMEOUT)"
  console_tail 5
  echo >&2
  if ((boot == 3)); then
    err "giving up after three boots"
    exit 125
  fi
  err "booting it again"
done
trap - INT TERM HUP

if ((signalled)); then
  err "interrupted, guest stopped"
  exit "$signalled"
fi
if [[ -f $ctl/status ]]; then
  exit "$(<"$ctl/status")"
fi
if ((qemu_rc == 124)); then
  err "guest killed after the time limit of ${timeout_s}s (VOR_VM_TIMEOUT)"
  err "last lines of the guest console:"
  console_tail 40
  exit 124
fi
err "the guest did not run the command (qemu exit status $qemu_rc)"
[[ -f $ctl/init-error ]] && err "$(<"$ctl/init-error")"
err "last lines of the guest console:"
console_tail 40
exit 125
