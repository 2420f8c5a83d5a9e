#!/usr/bin/env python3
"""What the QEMU guest published and Linux read, against what fwsim reports
for a simulated board with the same register contents
(sim/boards/qemu-tcg-306c3.json: the guest's CPUID leaves, its power-management
MSRs reading 0, no MCHBAR, the harness's policy).

    compare_fwsim.py SERIAL_LOG FWSIM_JSON FWSIM_ACPI_DIR
Prints one line per comparison; a difference that is not one of the expected
ones (addresses the two platforms allocate differently) fails.
"""
import hashlib
import json
import os
import re
import struct
import sys

log_path, json_path, acpi_dir = sys.argv[1:4]
lines = open(log_path, encoding="latin-1").read().replace("\r", "").splitlines()
boot = json.load(open(json_path))["boots"][0]
failed = 0


def say(ok, text):
    global failed
    print(("compare_fwsim: SAME " if ok else "compare_fwsim: DIFF ") + text)
    failed += 0 if ok else 1


def dump(label):
    data = b""
    for line in lines:
        m = re.match(rf"^harness: dump {label} \S+ ([0-9A-F]+)$", line)
        if m:
            data += bytes.fromhex(m.group(1))
    return data


# ---- Feature flags and the published NVS area ------------------------------------------------------
guest_flags = next((l.split()[-1] for l in lines if l.startswith("harness: PmFeatureFlags ")), None)
sim_flags = boot["coretune"]["PmFeatureFlags"]
say(guest_flags is not None and int(guest_flags, 16) == int(sim_flags["value"], 16),
    f"PmFeatureFlags: guest {guest_flags}, fwsim {sim_flags['value']} ({' '.join(sim_flags['set'])})")
guest_nvs = dump("PmNvsArea")
sim_nvs = bytes.fromhex(boot["coretune"]["PmNvsArea"])
differing = [i for i in range(max(len(guest_nvs), len(sim_nvs)))
             if i >= len(guest_nvs) or i >= len(sim_nvs) or guest_nvs[i] != sim_nvs[i]]
say(guest_nvs == sim_nvs, f"PmNvsArea, the fields the ASL code reads: {len(guest_nvs)} bytes"
    + (f", differing at offsets {differing}" if differing else ""))

# ---- The tables CoreTuneDxe installed ----------------------------------------------------------------
guest = {}
for line in lines:
    m = re.match(r"^harness: table SSDT (\S+) (\d+) ([0-9a-f]{64})$", line)
    if m:
        guest[m.group(1)] = (int(m.group(2)), m.group(3))
sim = [t["oem_table_id"] for t in boot["acpi_tables"] if t["origin"] == "CoreTuneDxe" and t["signature"] == "SSDT"]
ours = [name for name in guest if name != "CpuDecl"]  # the harness's own platform table
say(sorted(ours) == sorted(sim), f"SSDTs installed: guest {ours}, fwsim {sim}")


def blank_addresses(table):
    """CpuSsdt with the fields the driver patches with addresses (the SSDT package's four
    table addresses, the PNVS region's offset) and the checksum set to zero."""
    t = bytearray(table)
    t[9] = 0
    package = t.find(b"\x08SSDT\x12")
    for entry in range(4):
        t[package + 20 + 20 * entry:package + 24 + 20 * entry] = bytes(4)
    region = t.find(b"\x80PNVS")
    t[region + 7:region + 11] = bytes(4)
    return bytes(t)


for name in sim:
    path = os.path.join(acpi_dir, f"boot1-SSDT-{name}.aml")
    data = open(path, "rb").read()
    digest = hashlib.sha256(data).hexdigest()
    if name not in guest:
        continue
    if guest[name][1] == digest:
        say(True, f"SSDT {name}: byte for byte ({len(data)} bytes)")
    elif name == "CpuSsdt":
        guest_table = dump("CpuSsdt")
        guest_pnvs = struct.unpack_from("<I", guest_table, guest_table.find(b"\x80PNVS") + 7)[0]
        say(len(guest_table) == len(data) and blank_addresses(guest_table) == blank_addresses(data),
            f"SSDT CpuSsdt: equal but for the addresses the driver patches in (guest PNVS at "
            f"{guest_pnvs:#x}, "
            f"fwsim {boot['pnvs']['address']})")
    else:
        say(False, f"SSDT {name}: guest sha256 {guest[name][1]}, fwsim {digest}")

# ---- What Linux parsed, against the states the simulated board's flags call for -------------------------
flags = set(sim_flags["set"])
tstates = (16 if "FineTStates" in flags else 8) if "TStates" in flags else 1
for line in lines:
    m = re.match(r"^linux: PASS throttling of (\S+): (\d+) states", line)
    if m:
        say(int(m.group(2)) == tstates, f"throttling states of {m.group(1)}: Linux {m.group(2)}, fwsim's flags {tstates}")
say(len(boot["pss"]) == 0 or "PStates" in flags, f"_PSS: fwsim {len(boot['pss'])} entries"
    + ("; Linux has no Cpu0Ist to read either" if not boot["pss"] else ""))
cstates = [f for f in ("C1", "C3", "C6", "C7") if f in flags]
print(f"compare_fwsim: NOTE C-states in fwsim's flags: {cstates or 'none'}; Linux's cpuidle: see the guest's NOTE line")
print(f"compare_fwsim: {'no unexpected difference' if not failed else f'{failed} differences'}")
sys.exit(1 if failed else 0)
