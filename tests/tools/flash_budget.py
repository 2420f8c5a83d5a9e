#!/usr/bin/env python3
"""What the shipped FFS files take on flash, against their budgets: fwimage puts
them into Debian's OVMF_CODE_4M.fd, whose DXE volume is compressed whole, and
reports each file's share of the compressed stream.

    flash_budget.py FWIMAGE IMAGE FIRMWARE_DIR --files A,B,... [--budget NAME=BYTES]... --total BYTES
Exits 77 (skipped) when IMAGE is not installed.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("fwimage")
parser.add_argument("image")
parser.add_argument("firmware_dir")
parser.add_argument("--files", required=True)
parser.add_argument("--budget", action="append", default=[])
parser.add_argument("--total", type=int, required=True)
args = parser.parse_args()

if not os.path.exists(args.image):
    print(f"flash_budget: SKIP {args.image} is not installed (Debian's ovmf package; scripts/bootstrap installs it)")
    sys.exit(77)
names = args.files.split(",")
paths = [os.path.join(args.firmware_dir, n + ".ffs") for n in names]
for p in paths:
    if not os.path.exists(p):
        print(f"flash_budget: SKIP {p} is not built (PE32+ images are off in this build)")
        sys.exit(77)
budgets = {k: int(v) for k, v in (b.split("=") for b in args.budget)}

with tempfile.TemporaryDirectory() as work:
    run = subprocess.run([args.fwimage, args.image, "-o", os.path.join(work, "image.fd")] + paths,
                         capture_output=True, text=True)
print(run.stdout, end="")
if run.returncode != 0:
    print(f"flash_budget: FAIL fwimage exited with {run.returncode}: {run.stderr.strip()}")
    sys.exit(1)

# One "file ... added|replaced: N bytes in the volume, M on flash" line per file, in the order given.
flash = [int(m.group(1)) for m in re.finditer(r"^file .* (?:added|replaced): \d+ bytes in the volume.*?, (\d+) on flash$",
                                               run.stdout, re.M)]
if len(flash) != len(names):
    print(f"flash_budget: FAIL fwimage reported {len(flash)} files, {len(names)} were given")
    sys.exit(1)
failed = False
for name, taken in zip(names, flash):
    budget = budgets.get(name)
    ok = budget is None or taken <= budget
    failed |= not ok
    print(f"flash_budget: {'PASS' if ok else 'FAIL'} {name}: {taken} bytes on flash"
          + (f", budget {budget}" if budget is not None else ""))
total = sum(flash)
failed |= total > args.total
print(f"flash_budget: {'PASS' if total <= args.total else 'FAIL'} {', '.join(names)} together: "
      f"{total} bytes on flash, budget {args.total}")
sys.exit(1 if failed else 0)
