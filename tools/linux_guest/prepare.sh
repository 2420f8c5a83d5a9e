#!/usr/bin/env bash
# Makes the Linux guest of the QEMU run in BUILD_DIR/linux: the kernel of
# Debian's linux-image-amd64 and an initrd of busybox-static with our init.
# Both packages are downloaded with apt-get and unpacked here, never installed
# on this machine; the kernel is kept for later runs while its version holds.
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

package=$(kernel_package)
if [ -z "$package" ]; then
  refresh_index || skip "no package index knows linux-image-amd64 (run apt-get update)"
  package=$(kernel_package)
  [ -n "$package" ] || skip "linux-image-amd64 is not in this release's archive"
fi
version=$(apt-cache policy "$package" | awk '/Candidate:/ { print $2 }')
busybox_version=$(apt-cache policy busybox-static | awk '/Candidate:/ { print $2 }')
stamp="$package $version busybox-static $busybox_version"

work=$(mktemp -d)
chmod 755 "$work"  # apt-get download hands the files over to its own user
trap 'rm -rf "$work"' EXIT

if [ ! -s "$out/vmlinuz" ] || [ ! -x "$out/busybox" ] || [ "$(cat "$out/packages" 2>/dev/null)" != "$stamp" ]; then
  download() { (cd "$work" && apt-get download -q "$package" busybox-static >&2); }
  if ! download; then
    refresh_index && download || skip "apt-get download $package busybox-static failed"
  fi
  echo "linux_guest: unpacking $package $version" >&2
  # Only the kernel image: the modules are not needed (the guest uses built-in drivers).
  dpkg-deb --fsys-tarfile "$work"/"$package"_*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
  dpkg-deb -x "$work"/busybox-static_*.deb "$work/busybox-static"
  cp "$work"/boot/vmlinuz-* "$out/vmlinuz"
  cp "$work/busybox-static/bin/busybox" "$out/busybox"
  echo "$stamp" >"$out/packages"
fi

# The initrd: busybox and the init, newc cpio, gzip; rebuilt every time (it is small).
root=$work/root
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp "$out/busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
chmod 755 "$root/init" "$root/bin/busybox"
(cd "$root" && find . | sort | "$out/busybox" cpio -o -H newc 2>/dev/null) | gzip -9n >"$work/initrd.img"
mv "$work/initrd.img" "$out/initrd.img"
echo "linux_guest: $stamp; $(stat -c %s "$out/vmlinuz") byte kernel, $(stat -c %s "$out/initrd.img") byte initrd"
