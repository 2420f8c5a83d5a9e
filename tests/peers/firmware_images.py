#!/usr/bin/python3
"""The firmware images the image tests read, made once: fwimage puts what we
ship (the drivers of the module list, the SSDT file, the VBT file) into
Debian's OVMF_CODE_4M.fd, once as the files are and once with their contents
compressed, both runs at the same time. Each image is written as OUT/MODE.fd
with fwimage's exit status and output beside it (MODE.status, MODE.txt), for
peer_uefitool_image and flash_budget to check; nothing is written without OVMF
or the PE32+ images, and those tests then skip and say so.

    firmware_images.py BUILD_DIR OUT_DIR
"""
import os
import shutil
import subprocess
import sys

from uefiextract_dump import OVMF, shipped

build, out = (os.path.abspath(a) for a in sys.argv[1:3])
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)
paths = [p for _, p, _ in shipped(build)]
missing = [p for p in [OVMF] + paths if not os.path.exists(p)]
if missing:
    print(f"firmware_images: no images: {', '.join(missing)} missing")
    sys.exit(0)
runs = {}
for mode in ("plain", "compressed"):
    runs[mode] = subprocess.Popen([os.path.join(build, "tools", "fwimage"), OVMF, "-o", os.path.join(out, mode + ".fd")]
                                  + (["--compress"] if mode == "compressed" else []) + paths,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
for mode, run in runs.items():
    text = run.communicate()[0]
    with open(os.path.join(out, mode + ".txt"), "w") as f:
        f.write(text)
    with open(os.path.join(out, mode + ".status"), "w") as f:
        f.write(f"{run.returncode}\n")
    print(f"firmware_images: {mode}: fwimage exited with {run.returncode}\n{text}", end="")
