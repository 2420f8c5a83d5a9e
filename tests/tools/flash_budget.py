#!/usr/bin/env python3
"""What the shipped FFS files take on flash, against their budgets: fwimage put
them into Debian's OVMF_CODE_4M.fd, whose DXE volume is compressed whole, and
reported each file's share of the compressed stream. The run is the plain one
of the test fixture (tests/peers/firmware_images.py): its output IMAGES_DIR/plain.txt.

    flash_budget.py IMAGE IMAGES_DIR FIRMWARE_DIR --files A,B,... [--budget NAME=BYTES]... --total BYTES
Exits 77 (skipped) when IMAGE is not installed.
"""
import argparse
import os
import re
import sys
import uuid

parser = argparse.ArgumentParser()
parser.add_argument("image")
parser.add_argument("images_dir")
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

status = os.path.join(args.images_dir, "plain.status")
if not os.path.exists(status) or open(status).read().strip() != "0":
    print(f"flash_budget: FAIL the fixture's fwimage run made no image ({args.images_dir})")
    sys.exit(1)
output = open(os.path.join(args.images_dir, "plain.txt")).read()
print(output, end="")

# Each file's "file [NAME] {GUID} added|replaced: N bytes in the volume, M on flash" line, by the file's GUID.
flash = []
for path in paths:
    with open(path, "rb") as f:
        guid = str(uuid.UUID(bytes_le=f.read(16))).upper()
    m = re.search(r"^file .*\{" + guid + r"\} (?:added|replaced): \d+ bytes in the volume.*?, (\d+) on flash$", output, re.M)
    if m is None:
        print(f"flash_budget: FAIL fwimage reported nothing of {path} ({guid})")
        sys.exit(1)
    flash.append(int(m.group(1)))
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
