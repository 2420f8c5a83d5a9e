#!/usr/bin/env bash
# Boots the harness and the three driver images in QEMU with OVMF, then the
# Linux guest the harness starts last, and reads the results of both from the
# serial console.
#   run_qemu.sh BUILD_DIR
# QEMU_SERIAL_LOG=FILE keeps the whole console output.
set -euo pipefail

build=${1:?usage: run_qemu.sh BUILD_DIR}
limit=${QEMU_TIME_LIMIT:-240}

ovmf_code=""
for f in /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE.fd; do
  [ -r "$f" ] && { ovmf_code=$f; break; }
done
ovmf_vars=${ovmf_code/CODE/VARS}
if [ -z "$ovmf_code" ] || [ ! -r "$ovmf_vars" ] || ! command -v qemu-system-x86_64 >/dev/null; then
  echo "run_qemu: QEMU or OVMF missing (scripts/bootstrap installs them)" >&2
  exit 1
fi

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

# The Linux guest (tools/linux_guest/prepare.sh, the linux_guest test, makes it).
linux=""
if [ -s "$build/linux/vmlinuz" ] && [ -s "$build/linux/initrd.img" ]; then
  linux=$build/linux
else
  echo "run_qemu: no Linux guest in $build/linux (the linux_guest test makes it); the run ends after the harness"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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

# The guest's processor names the vendor the drivers' processors name: CPUID
# leaf 0 (EBX, EDX, ECX) of the board profile that describes this guest. QEMU's
# -cpu max names another one under TCG, and the kernel reports processor
# capabilities through _PDC only to processors of a few vendors.
here=$(cd "$(dirname "$0")" && pwd)
profile=$here/../../sim/boards/qemu-tcg-306c3.json
vendor=$(python3 -c 'import json, struct, sys
leaf = [int(r, 16) for r in json.load(open(sys.argv[1]))["cpu"]["cpuid"]["0x0"]]
print(struct.pack("<III", leaf[1], leaf[3], leaf[2]).decode())' "$profile")

start=$(date +%s)
set +e
timeout --foreground "$limit" qemu-system-x86_64 \
  -machine q35 -cpu max,vendor=$vendor,family=6,model=60,stepping=3 -smp 4 -m 512 -accel tcg \
  -nographic -no-user-config -nodefaults -serial "file:$log" -monitor none -net none \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$ovmf_code" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive if=none,id=boot,format=raw,file="$disk" -device virtio-blk-pci,drive=boot,bootindex=0 \
  </dev/null >"$work/qemu.out" 2>&1
qemu_status=$?
set -e
elapsed=$(( $(date +%s) - start ))
[ -z "${QEMU_SERIAL_LOG:-}" ] || cp "$log" "$QEMU_SERIAL_LOG"

# The harness's and the guest's own lines, without the console's carriage returns.
lines=$(tr -d '\r' <"$log" | grep -aE '^(harness|linux): ' | grep -av '^harness: dump ' || true)
echo "$lines"
cat "$work/qemu.out" >&2
echo "run_qemu: QEMU exited with status $qemu_status after ${elapsed}s"

# A kernel that gave up says so on the console even at log level 1.
tr -d '\r' <"$log" | grep -a -A3 'Kernel panic' >&2 || true
if [ "$qemu_status" -ne 0 ]; then
  [ "$qemu_status" -eq 124 ] && echo "run_qemu: the guest did not shut down within ${limit}s" >&2
  exit 1
fi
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
# The patched table as the real core published it must disassemble, with the
# NVS region at the address the harness found.
perl -ne 'print pack("H*", $1) if /^harness: dump CpuSsdt \S+ ([0-9A-F]+)\r?$/' "$log" >"$work/CpuSsdt.dat"
nvs=$(echo "$lines" | sed -n 's/^harness: PASS PNVS region address is the PmNvsArea (got \(0x[0-9A-F]*\),.*/\1/p' | head -1)
if [ ! -s "$work/CpuSsdt.dat" ] || [ -z "$nvs" ]; then
  echo "run_qemu: FAIL no installed CpuSsdt or NVS address to disassemble" >&2
  exit 1
fi
if ! (cd "$work" && iasl -d CpuSsdt.dat >iasl.out 2>&1); then
  cat "$work/iasl.out" >&2
  echo "run_qemu: FAIL the installed CpuSsdt does not disassemble" >&2
  exit 1
fi
if grep -q "Incorrect checksum" "$work/CpuSsdt.dsl"; then
  echo "run_qemu: FAIL the installed CpuSsdt has a bad checksum" >&2
  exit 1
fi
region=$(grep -o 'OperationRegion (PNVS, SystemMemory, 0x[0-9A-F]*, 0x[0-9A-F]*)' "$work/CpuSsdt.dsl" || true)
want="OperationRegion (PNVS, SystemMemory, $(printf '0x%08X' "$nvs"), 0x0053)"
if [ "$region" != "$want" ]; then
  echo "run_qemu: FAIL installed CpuSsdt has '$region', expected '$want'" >&2
  exit 1
fi
echo "run_qemu: installed CpuSsdt disassembles; $region"

case "$summary" in
  "harness: "*" passed, 0 failed") ;;
  *) exit 1 ;;
esac

# The simulated board with the guest's register contents must publish the same.
fwsim_ok=0
if [ -x "$build/tools/fwsim" ]; then
  "$build/tools/fwsim" --board "$profile" --json "$work/fwsim.json" \
    --acpi-out "$work/fwsim-acpi" >"$work/fwsim.out" 2>&1 || { cat "$work/fwsim.out" >&2; fwsim_ok=1; }
  tr -d '\r' <"$log" >"$work/serial.txt"
  [ "$fwsim_ok" -ne 0 ] || python3 "$here/compare_fwsim.py" "$work/serial.txt" "$work/fwsim.json" "$work/fwsim-acpi" ||
    fwsim_ok=1
else
  echo "run_qemu: no fwsim in $build/tools; the comparison with the simulated board is left out"
fi
[ -n "$linux" ] || exit "$fwsim_ok"

# The Linux guest: its own summary, and a verdict on every table the harness
# read from the XSDT before it started the kernel.
linux_summary=$(echo "$lines" | grep '^linux: [0-9]* passed, [0-9]* failed$' | tail -1 || true)
if [ -z "$linux_summary" ]; then
  echo "$lines" | grep '^harness: linux ' >&2 || true
  echo "run_qemu: FAIL the Linux guest printed no summary" >&2
  exit 1
fi
verdicts=0
while read -r sig id; do
  [ "$id" = "-" ] && id=""
  if ! echo "$lines" | grep -q "^linux: PASS table $sig:$id present once with the firmware's bytes"; then
    echo "run_qemu: FAIL Linux does not show $sig $id with the bytes the harness read" >&2
    exit 1
  fi
  verdicts=$((verdicts + 1))
done < <(echo "$lines" | sed -n 's/^harness: table \([^ ]*\) \([^ ]*\) .*/\1 \2/p')
if [ "$verdicts" -eq 0 ]; then
  echo "run_qemu: FAIL the harness published no table digests" >&2
  exit 1
fi
echo "run_qemu: Linux shows all $verdicts tables the harness read from the XSDT, byte for byte"
case "$linux_summary" in
  "linux: "*" passed, 0 failed") exit "$fwsim_ok" ;;
  *) exit 1 ;;
esac
