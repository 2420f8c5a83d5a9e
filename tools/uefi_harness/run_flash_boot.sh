#!/usr/bin/env bash
# Boots the drivers from flash: fwimage puts every driver of the module list
# (with the bridge and the board policy driver), the SSDT and VBT files and the
# platform's processor declarations into Debian's OVMF_CODE_4M.fd, compressed
# as real firmware volumes carry them; QEMU boots that image with no harness
# and no shell. The core's own dispatcher runs the drivers; the boot manager
# starts the check application from the disk, which checks what the drivers
# published and starts the Linux guest; the guest runs its checks, suspends to
# RAM (S3), wakes on the RTC alarm and checks again.
#   run_flash_boot.sh BUILD_DIR
# QEMU_SERIAL_LOG=FILE keeps the whole console output, QEMU_DEBUG_LOG=FILE the
# firmware's debug console (port 0x402). Exits 77 (skipped)
# without QEMU or OVMF.
set -euo pipefail

build=${1:?usage: run_flash_boot.sh BUILD_DIR}
limit=${QEMU_TIME_LIMIT:-240}
NAME=run_flash_boot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/qemu_common.sh"
find_ovmf

for list in drivers platform-drivers; do
  [ -r "$build/firmware/$list.list" ] || { echo "$NAME: $build/firmware/$list.list is missing; configure first" >&2; exit 1; }
done
# On a core of today the drivers need the bridge for the older protocols and a
# policy driver for their policy records: the platform drivers go in with them.
mapfile -t drivers < <(cat "$build/firmware/drivers.list" "$build/firmware/platform-drivers.list")
for d in ProtocolBridgeDxe BoardPolicyDxe; do
  printf '%s\n' "${drivers[@]}" | grep -qx "$d" ||
    { echo "$NAME: $d is not in $build/firmware/platform-drivers.list" >&2; exit 1; }
done
# The board policy file carries the policy of the board that describes this guest.
policy=$work/BoardPolicyDxe.ffs
"$build/tools/fwsim" policy-ffs --board "$profile" --image "$build/efi/BoardPolicyDxe.efi" --out "$policy" ||
  { echo "$NAME: fwsim policy-ffs failed" >&2; exit 1; }

files=()
for d in PlatformCpusDxe "${drivers[@]}"; do
  [ "$d" = BoardPolicyDxe ] || files+=("$build/firmware/$d.ffs")
done
files+=("$build/firmware/CoreTuneSsdt.ffs" "$build/firmware/Vbt.ffs" "$policy")
for f in "${files[@]}" "$build/efi/FlashBootCheck.efi" "$build/tools/fwimage"; do
  [ -r "$f" ] || { echo "$NAME: $f is missing; build first" >&2; exit 1; }
done

find_linux

# The firmware image: each file's contents in an LZMA section, the DXE volume
# recompressed around them.
image=$work/flash.fd
"$build/tools/fwimage" "$ovmf_code" -o "$image" --compress "${files[@]}"

# A FAT volume without a partition table; the boot manager starts its removable-media file.
disk=$work/disk.img
mformat -i "$disk" -C -T 65536 -v FLASHBOOT ::
mmd -i "$disk" ::/EFI ::/EFI/BOOT ::/linux
mcopy -i "$disk" "$build/efi/FlashBootCheck.efi" ::/EFI/BOOT/BOOTX64.EFI
[ -z "$linux" ] || mcopy -i "$disk" "$linux/vmlinuz" "$linux/initrd.img" ::/linux/

cp "$ovmf_vars" "$work/vars.fd"
log=$work/serial.log
vendor=$(guest_vendor)
debug=()
[ -z "${QEMU_DEBUG_LOG:-}" ] || debug=(-debugcon "file:$QEMU_DEBUG_LOG" -global isa-debugcon.iobase=0x402)

# S3 enabled on the chipset (QEMU offers it to the firmware only then).
run_guest "$image" -global ICH9-LPC.disable_s3=0 "${debug[@]}"
if ! echo "$lines" | grep -q '^harness: flash boot$'; then
  echo "$NAME: FAIL the boot manager did not start the check application" >&2
  exit 1
fi
summary=$(echo "$lines" | grep '^harness: [0-9]* passed, [0-9]* failed$' | tail -1 || true)
case "$summary" in
  "harness: "*" passed, 0 failed") ;;
  *) echo "$NAME: FAIL the check application says '${summary:-nothing}'" >&2; exit 1 ;;
esac
check_cpu_ssdt "$log" "$lines" || exit 1

fwsim_ok=0
compare_with_fwsim "$log" || fwsim_ok=1
[ -n "$linux" ] || exit "$fwsim_ok"
check_linux "$lines" || exit 1
if ! echo "$lines" | grep -q '^linux: PASS S3: suspended to RAM and woke on the RTC alarm$'; then
  echo "$NAME: FAIL the guest did not come back from S3" >&2
  exit 1
fi
exit "$fwsim_ok"
