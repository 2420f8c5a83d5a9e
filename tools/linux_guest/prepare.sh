#!/usr/bin/env bash
# Makes the Linux guest of the QEMU run in BUILD_DIR/linux: the kernel of
# Debian's linux-image-amd64 and an initrd of busybox-static with our init.
# Both packages are downloaded with apt-get and unpacked here, never installed
# on this machine; they are kept in the build tree for later runs.
#   prepare.sh BUILD_DIR
# Exits 77 (skipped) when the packages cannot be had.
set -euo pipefail

build=$(cd "${1:?usage: prepare.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=$build/linux
mkdir -p "$out"

skip() {
  echo "linux_guest: SKIP $*" >&2
  exit 77
}

# The kernel package linux-image-amd64 stands for in this release.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
refresh_index() {
  [ "$(id -u)" -eq 0 ] || return 1
  echo "linux_guest: refreshing the package index" >&2
  apt-get update -qq >&2
}

work=$(mktemp -d)
chmod 755 "$work"  # apt-get download hands the files over to its own user
trap 'rm -rf "$work"' EXIT

# The packages are fetched once per build tree ("make clean" or removing
# build/linux fetches the release's current ones).
if [ ! -s "$out/vmlinuz" ] || [ ! -x "$out/busybox" ] || [ ! -s "$out/packages" ]; then
  package=$(kernel_package)
  if [ -z "$package" ]; then
    refresh_index || skip "no package index knows linux-image-amd64 (run apt-get update)"
    package=$(kernel_package)
    [ -n "$package" ] || skip "linux-image-amd64 is not in this release's archive"
  fi
  download() { (cd "$work" && apt-get download -q "$package" busybox-static >&2); }
  if ! download; then
    refresh_index && download || skip "apt-get download $package busybox-static failed"
  fi
  kernel_deb=$(ls "$work"/"$package"_*.deb)
  busybox_deb=$(ls "$work"/busybox-static_*.deb)
  echo "linux_guest: unpacking $(basename "$kernel_deb")" >&2
  # Only the kernel image: the modules are not needed (the guest uses built-in drivers).
  dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
  dpkg-deb -x "$busybox_deb" "$work/busybox-static"
  cp "$work"/boot/vmlinuz-* "$out/vmlinuz"
  cp "$work/busybox-static/bin/busybox" "$out/busybox"
  for deb in "$kernel_deb" "$busybox_deb"; do dpkg-deb --showformat='${Package} ${Version} ' -W "$deb"; done \
    >"$out/packages"
fi

# The initrd: busybox and the init, newc cpio, gzip; rebuilt every time (it is small).
root=$work/root
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp "$out/busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
chmod 755 "$root/init" "$root/bin/busybox"
(cd "$root" && find . | sort | "$out/busybox" cpio -o -H newc 2>/dev/null) | gzip -9n >"$work/initrd.img"
mv "$work/initrd.img" "$out/initrd.img"
echo "linux_guest: $(cat "$out/packages"); $(stat -c %s "$out/vmlinuz") byte kernel, $(stat -c %s "$out/initrd.img") byte initrd"
