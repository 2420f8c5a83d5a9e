#!/usr/bin/env bash
# Boots the harness and the three driver images in QEMU with OVMF, then the
# Linux guest the harness starts last, and reads the results of both from the
# serial console.
#   run_qemu.sh BUILD_DIR
# QEMU_SERIAL_LOG=FILE keeps the whole console output. Exits 77 (skipped)
# without QEMU or OVMF.
set -euo pipefail

build=${1:?usage: run_qemu.sh BUILD_DIR}
limit=${QEMU_TIME_LIMIT:-240}
NAME=run_qemu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/qemu_common.sh"
find_ovmf

# The driver images, from the module descriptions (cmake/DxeDriver.cmake).
[ -r "$build/firmware/drivers.list" ] || { echo "run_qemu: $build/firmware/drivers.list is missing; configure first" >&2; exit 1; }
mapfile -t drivers <"$build/firmware/drivers.list"
images=() driver_ffs=()
for d in "${drivers[@]}"; do
  images+=("$build/efi/$d.efi")
  driver_ffs+=("$build/firmware/$d.ffs")
done
inputs=("$build/efi/UefiHarness.efi" "${images[@]}" "$build/firmware/CoreTuneSsdt.ffs" "$build/firmware/Vbt.ffs"
        "${driver_ffs[@]}" "$build/firmware/PlatformCpus.aml")
for f in "${inputs[@]}"; do
  [ -r "$f" ] || { echo "run_qemu: $f is missing; build first" >&2; exit 1; }
done

find_linux

# A FAT volume without a partition table; the firmware mounts it whole.
disk=$work/disk.img
mformat -i "$disk" -C -T 65536 -v HARNESS ::
mmd -i "$disk" ::/EFI ::/EFI/BOOT ::/drivers ::/firmware ::/linux
mcopy -i "$disk" "$build/efi/UefiHarness.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$disk" "${images[@]}" ::/drivers/
mcopy -i "$disk" "$build/firmware/CoreTuneSsdt.ffs" "$build/firmware/Vbt.ffs" "${driver_ffs[@]}" \
      "$build/firmware/PlatformCpus.aml" ::/firmware/
[ -z "$linux" ] || mcopy -i "$disk" "$linux/vmlinuz" "$linux/initrd.img" ::/linux/

# The variable store is the machine's non-volatile memory: a fresh copy per run,
# kept across the cold reset inside the run.
cp "$ovmf_vars" "$work/vars.fd"
log=$work/serial.log

vendor=$(guest_vendor)

run_guest "$ovmf_code"
boots=$(echo "$lines" | grep -c '^harness: boot ' || true)
summary=$(echo "$lines" | grep '^harness: [0-9]* passed, [0-9]* failed$' | tail -1 || true)
if [ "$boots" -ne 2 ]; then
  echo "run_qemu: expected two boots around the backup request's cold reset, saw $boots" \
       "(a third one follows a kernel that restarted the machine)" >&2
  exit 1
fi
if [ -z "$summary" ]; then
  echo "run_qemu: the harness printed no summary" >&2
  exit 1
fi
check_cpu_ssdt "$log" "$lines" || exit 1

case "$summary" in
  "harness: "*" passed, 0 failed") ;;
  *) exit 1 ;;
esac

fwsim_ok=0
compare_with_fwsim "$log" || fwsim_ok=1
[ -n "$linux" ] || exit "$fwsim_ok"
check_linux "$lines" || exit 1
exit "$fwsim_ok"
