#!/usr/bin/env bash
# Builds the test guest: a Debian kernel plus a small busybox initramfs that
# loads the CAN and 9p modules and runs tests/vm/init.
#
# Usage: tests/vm/build-image.sh        (prints nothing on a cache hit)
# Output: $VOR_VM_OUT (default tests/vm/out)/{kernel,initramfs.cpio.gz}
#
# Idempotent: the result is keyed by the kernel package and every input file,
# so a second run only queries apt and compares a stamp.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${VOR_VM_OUT:-$here/out}
mkdir -p "$out/cache"

# Modules the guest loads; modprobe below adds their dependencies. The guest
# cannot load modules on demand: one missing here shows up as an unsupported
# protocol (can-bcm, say) or link type.
MODULES=(virtio_pci 9pnet_virtio 9p can-raw vcan kvaser_pci)

log() { echo "build-image: $*" >&2; }
die() { log "$*"; exit 1; }

# Two runners starting at once must not build into the same files.
exec 9>"$out/.lock"
flock 9

# The kernel flavour package (linux-image-amd64) depends on exactly one
# versioned image package; that one carries the kernel and its modules.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n1
}

# apt-cache takes most of a second; its answer changes only with the lists,
# so remember it together with their modification time.
lists_mtime=$(stat -c %Y /var/lib/apt/lists 2>/dev/null || echo none)
pkg=
if [[ -f $out/apt-answer ]]; then
  read -r answer_mtime answer_pkg <"$out/apt-answer" || true
  [[ ${answer_mtime:-} == "$lists_mtime" ]] && pkg=${answer_pkg:-}
fi
if [[ -z $pkg ]]; then
  pkg=$(kernel_package || true)
  if [[ -z $pkg && $(id -u) == 0 ]]; then
    # apt-cache finds nothing before the first 'apt-get update'.
    log "no kernel package known to apt, running apt-get update"
    apt-get update -qq >&2 || true
    lists_mtime=$(stat -c %Y /var/lib/apt/lists 2>/dev/null || echo none)
    pkg=$(kernel_package || true)
  fi
  [[ -n $pkg ]] && echo "$lists_mtime $pkg" >"$out/apt-answer"
fi
if [[ -z $pkg ]]; then
  # Offline and unknown to apt: keep using what was built last time.
  [[ -f $out/kernel-package ]] || die "cannot find the kernel package (linux-image-amd64 dependency)"
  pkg=$(<"$out/kernel-package")
  log "apt does not know the kernel package, reusing cached $pkg"
fi
kver=${pkg#linux-image-}

inputs=("$here/build-image.sh" "$here/init" "$(command -v busybox)")
stamp=$(
  {
    echo "$pkg ${MODULES[*]}"
    sha256sum "${inputs[@]}"
  } | sha256sum | cut -d' ' -f1
)
if [[ -f $out/image.stamp && $(<"$out/image.stamp") == "$stamp" &&
  -f $out/kernel && -f $out/initramfs.cpio.gz ]]; then
  exit 0
fi

log "building guest image for kernel $kver"
rm -f "$out/image.stamp"

deb=$(find "$out/cache" -maxdepth 1 -name "${pkg}_*_amd64.deb" | sort | tail -n1)
if [[ -z $deb ]]; then
  log "downloading $pkg"
  # Older kernels' .debs would pile up in the cache otherwise.
  rm -f "$out/cache"/linux-image-*.deb
  # _apt cannot write into a root-owned cache dir; download as root instead
  # of warning about it.
  (cd "$out/cache" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >&2)
  deb=$(find "$out/cache" -maxdepth 1 -name "${pkg}_*_amd64.deb" | sort | tail -n1)
  [[ -n $deb ]] || die "apt-get download $pkg produced no .deb"
fi

work=$(mktemp -d "$out/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
kroot=$work/kernel
dpkg -x "$deb" "$kroot"

# Newer Debian ships modules under /usr/lib/modules only; depmod -b and
# modprobe -d look under ROOT/lib/modules.
if [[ ! -d $kroot/lib/modules/$kver && -d $kroot/usr/lib/modules/$kver ]]; then
  mkdir -p "$kroot/lib"
  ln -s ../usr/lib/modules "$kroot/lib/modules"
fi
[[ -d $kroot/lib/modules/$kver ]] || die "$deb has no modules for $kver"
vmlinuz=$kroot/boot/vmlinuz-$kver
[[ -f $vmlinuz ]] || die "$deb has no boot/vmlinuz-$kver"
depmod -b "$kroot" "$kver"

# Booting the uncompressed ELF through its PVH entry skips the kernel's own
# decompressor, which takes seconds under TCG. The compressed payload sits
# inside the bzImage after the setup code; find it by its magic bytes. Every
# decompressor gets to ignore what follows the payload, so only the result is
# checked: an ELF with the PVH entry note (Xen note type 0x12).
extract_vmlinux() {
  local img=$1 dst=$2 entry magic tool off
  for entry in 'fd377a585a00:xz -dc --single-stream' '28b52ffd:zstd -dcq' '1f8b0800:gzip -dcq'; do
    magic=$(sed 's/../\\x&/g' <<<"${entry%%:*}")
    tool=${entry#*:}
    off=$(LC_ALL=C grep -obUaP "$magic" "$img" | head -n1 | cut -d: -f1) || true
    [[ -n $off ]] || continue
    # shellcheck disable=SC2086 # tool is a command with its options
    tail -c +$((off + 1)) "$img" | $tool >"$dst" 2>/dev/null || true
    if readelf -n "$dst" 2>/dev/null | grep -Eq '\(0x00000012\)|PHYS32_ENTRY'; then
      return 0
    fi
  done
  rm -f "$dst"
  return 1
}

# The initramfs: static busybox, the modules in load order, the init script.
ird=$work/initramfs
mkdir -p "$ird"/{bin,dev,proc,sys,host,share,modules}
cp "$(command -v busybox)" "$ird/bin/busybox"
# The dynamic busybox would find no libc in the initramfs.
[[ $(ldd "$ird/bin/busybox" 2>&1 || true) == *"not a dynamic"* ]] ||
  die "busybox is not static (install busybox-static)"
ln -s busybox "$ird/bin/sh"
cp "$here/init" "$ird/init"
chmod 755 "$ird/init"

# modprobe --show-depends prints "insmod PATH [OPTS]" in load order, and
# "builtin NAME" for parts compiled into the kernel.
: >"$ird/modules/order"
declare -A seen=()
for m in "${MODULES[@]}"; do
  deps=$(modprobe -d "$kroot" -S "$kver" --show-depends "$m") ||
    die "kernel $kver has no module $m"
  while read -r verb path opts; do
    [[ $verb == insmod ]] || continue
    name=$(basename "$path")
    name=${name%.xz}
    name=${name%.zst}
    name=${name%.gz}
    [[ -z ${seen[$name]:-} ]] || continue
    seen[$name]=1
    # busybox insmod cannot read compressed modules: store them plain.
    case $path in
      *.ko.xz) xz -dc "$path" >"$ird/modules/$name" ;;
      *.ko.zst) zstd -q -dc "$path" >"$ird/modules/$name" ;;
      *.ko.gz) gzip -dc "$path" >"$ird/modules/$name" ;;
      *.ko) cp "$path" "$ird/modules/$name" ;;
      *) die "unexpected module file $path" ;;
    esac
    echo "$name $opts" >>"$ird/modules/order"
  done <<<"$deps"
done

(cd "$ird" && find . -print0 | sort -z |
  cpio --null -o -H newc --owner=0:0 --quiet) | gzip -1 >"$work/initramfs.cpio.gz"

# Replace the outputs only once everything is built.
if ! extract_vmlinux "$vmlinuz" "$work/guest-kernel"; then
  log "no PVH-bootable vmlinux in $vmlinuz, booting the bzImage (slower)"
  cp "$vmlinuz" "$work/guest-kernel"
fi
mv "$work/guest-kernel" "$out/kernel"
mv "$work/initramfs.cpio.gz" "$out/initramfs.cpio.gz"
echo "$pkg" >"$out/kernel-package"
echo "$stamp" >"$out/image.stamp"
log "done: $(du -h "$out/initramfs.cpio.gz" | cut -f1) initramfs, modules: $(cut -d' ' -f1 "$ird/modules/order" | tr '\n' ' ')"
