# What both QEMU runs share (run_qemu.sh, run_flash_boot.sh): sourced, with
# NAME (the prefix of their messages), build and work set.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The board profile that describes the guest.
profile=$here/../../sim/boards/qemu-tcg-306c3.json

# Sets ovmf_code and ovmf_vars; exits 77 (skipped) without QEMU or OVMF.
find_ovmf() {
  ovmf_code=""
  for f in /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_CODE.fd; do
    [ -r "$f" ] && { ovmf_code=$f; break; }
  done
  ovmf_vars=${ovmf_code/CODE/VARS}
  if [ -z "$ovmf_code" ] || [ ! -r "$ovmf_vars" ] || ! command -v qemu-system-x86_64 >/dev/null; then
    echo "$NAME: SKIP QEMU or OVMF missing (scripts/bootstrap installs qemu-system-x86 and ovmf)"
    exit 77
  fi
}

# The guest's processor names the vendor the drivers' processors name: CPUID
# leaf 0 (EBX, EDX, ECX) of the board profile that describes this guest. QEMU's
# -cpu max names another one under TCG, and the kernel reports processor
# capabilities through _PDC only to processors of a few vendors.
guest_vendor() {
  python3 -c 'import json, struct, sys
leaf = [int(r, 16) for r in json.load(open(sys.argv[1]))["cpu"]["cpuid"]["0x0"]]
print(struct.pack("<III", leaf[1], leaf[3], leaf[2]).decode())' "$profile"
}

# The Linux guest (tools/linux_guest/prepare.sh, the linux_guest test, makes it); sets linux.
find_linux() {
  linux=""
  if [ -s "$build/linux/vmlinuz" ] && [ -s "$build/linux/initrd.img" ]; then
    linux=$build/linux
  else
    echo "$NAME: no Linux guest in $build/linux (the linux_guest test makes it); the run ends before the kernel"
  fi
}

# The patched table as the real core published it must disassemble, with the
# NVS region at the address the check found. LOG is the serial console.
check_cpu_ssdt() {
  local log=$1 lines=$2
  perl -ne 'print pack("H*", $1) if /^harness: dump CpuSsdt \S+ ([0-9A-F]+)\r?$/' "$log" >"$work/CpuSsdt.dat"
  local nvs
  nvs=$(echo "$lines" | sed -n 's/^harness: PASS PNVS region address is the PmNvsArea (got \(0x[0-9A-F]*\),.*/\1/p' | head -1)
  if [ ! -s "$work/CpuSsdt.dat" ] || [ -z "$nvs" ]; then
    echo "$NAME: FAIL no installed CpuSsdt or NVS address to disassemble" >&2
    return 1
  fi
  if ! (cd "$work" && iasl -d CpuSsdt.dat >iasl.out 2>&1); then
    cat "$work/iasl.out" >&2
    echo "$NAME: FAIL the installed CpuSsdt does not disassemble" >&2
    return 1
  fi
  if grep -q "Incorrect checksum" "$work/CpuSsdt.dsl"; then
    echo "$NAME: FAIL the installed CpuSsdt has a bad checksum" >&2
    return 1
  fi
  local region want
  region=$(grep -o 'OperationRegion (PNVS, SystemMemory, 0x[0-9A-F]*, 0x[0-9A-F]*)' "$work/CpuSsdt.dsl" || true)
  want="OperationRegion (PNVS, SystemMemory, $(printf '0x%08X' "$nvs"), 0x0053)"
  if [ "$region" != "$want" ]; then
    echo "$NAME: FAIL installed CpuSsdt has '$region', expected '$want'" >&2
    return 1
  fi
  echo "$NAME: installed CpuSsdt disassembles; $region"
}

# The simulated board with the guest's register contents must publish the
# same; 0 when it does (or when there is no fwsim to ask).
compare_with_fwsim() {
  local log=$1
  if [ ! -x "$build/tools/fwsim" ]; then
    echo "$NAME: no fwsim in $build/tools; the comparison with the simulated board is left out"
    return 0
  fi
  "$build/tools/fwsim" --board "$profile" --json "$work/fwsim.json" \
    --acpi-out "$work/fwsim-acpi" >"$work/fwsim.out" 2>&1 || { cat "$work/fwsim.out" >&2; return 1; }
  tr -d '\r' <"$log" >"$work/serial.txt"
  python3 "$here/compare_fwsim.py" "$work/serial.txt" "$work/fwsim.json" "$work/fwsim-acpi"
}

# The Linux guest's own summary, and a verdict on every table the firmware
# side read from the XSDT before it started the kernel.
check_linux() {
  local lines=$1
  local linux_summary
  linux_summary=$(echo "$lines" | grep '^linux: [0-9]* passed, [0-9]* failed$' | tail -1 || true)
  if [ -z "$linux_summary" ]; then
    echo "$lines" | grep '^harness: linux ' >&2 || true
    echo "$NAME: FAIL the Linux guest printed no summary" >&2
    return 1
  fi
  local verdicts=0 sig id
  while read -r sig id; do
    [ "$id" = "-" ] && id=""
    if ! echo "$lines" | grep -q "^linux: PASS table $sig:$id present once with the firmware's bytes"; then
      echo "$NAME: FAIL Linux does not show $sig $id with the bytes the harness read" >&2
      return 1
    fi
    verdicts=$((verdicts + 1))
  done < <(echo "$lines" | sed -n 's/^harness: table \([^ ]*\) \([^ ]*\) .*/\1 \2/p')
  if [ "$verdicts" -eq 0 ]; then
    echo "$NAME: FAIL the harness published no table digests" >&2
    return 1
  fi
  echo "$NAME: Linux shows all $verdicts tables the harness read from the XSDT, byte for byte"
  case "$linux_summary" in
    "linux: "*" passed, 0 failed") return 0 ;;
    *) return 1 ;;
  esac
}

# Boots the q35 machine from the code image $1 with $work/vars.fd, the boot disk
# $disk and the serial console in $log, within $limit seconds; any further
# arguments go to QEMU. Prints and sets $lines (the harness's and the guest's
# own lines, without the console's carriage returns); a QEMU that failed or
# ran out of time ends the script.
run_guest() {
  local code=$1 start qemu_status elapsed
  shift
  start=$(date +%s)
  set +e
  timeout --foreground "$limit" qemu-system-x86_64 \
    -machine q35 -cpu max,vendor=$vendor,family=6,model=60,stepping=3 -smp 4 -m 512 -accel tcg "$@" \
    -nographic -no-user-config -nodefaults -serial "file:$log" -monitor none -net none \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$code" \
    -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
    -drive if=none,id=boot,format=raw,file="$disk" -device virtio-blk-pci,drive=boot,bootindex=0 \
    </dev/null >"$work/qemu.out" 2>&1
  qemu_status=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  [ -z "${QEMU_SERIAL_LOG:-}" ] || cp "$log" "$QEMU_SERIAL_LOG"

  lines=$(tr -d '\r' <"$log" | grep -aE '^(harness|linux): ' | grep -av '^harness: dump ' || true)
  echo "$lines"
  cat "$work/qemu.out" >&2
  echo "$NAME: QEMU exited with status $qemu_status after ${elapsed}s"
  # A kernel that gave up says so on the console even at log level 1.
  tr -d '\r' <"$log" | grep -a -A3 'Kernel panic' >&2 || true
  if [ "$qemu_status" -ne 0 ]; then
    [ "$qemu_status" -eq 124 ] && echo "$NAME: the guest did not shut down within ${limit}s" >&2
    exit 1
  fi
}
