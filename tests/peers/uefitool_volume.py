#!/usr/bin/python3
"""Our FFS files as an independent parser reads them: the three drivers and
the processor SSDT file laid into a firmware volume the way an integrator's
volume tool places them (each file on an 8-byte boundary, the gaps and the
free space at the erase value, the state byte in the volume's polarity), once
with erase polarity 0 and once with 1, and unpacked by Debian's UEFIExtract.

    uefitool_volume.py BUILD_DIR
Exits 77 (skipped) when UEFIExtract (uefitool-cli) is not installed.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

from uefiextract_dump import FILES, SSDT_NAMES, children, info, read

FFS2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3"

passed = 0
failed = 0


def check(ok, text):
    global passed, failed
    print(("uefitool_volume: PASS " if ok else "uefitool_volume: FAIL ") + text)
    if ok:
        passed += 1
    else:
        failed += 1


def volume(files, polarity):
    """A firmware volume header (FFS2, one run of 4 KiB blocks) and the files after it."""
    erase = b"\xff" if polarity else b"\x00"
    header_length = 72
    body = bytearray()
    offset = header_length
    for data in files:
        data = bytearray(data)
        if polarity:
            data[23] ^= 0xFF  # the state byte is stored inverted in such a volume
        gap = -offset % 8
        body += erase * gap + data
        offset += gap + len(data)
    block = 0x1000
    length = -(-offset // block) * block
    # Read enabled (with both capabilities), memory mapped, and the polarity bit.
    attributes = 0x1 | 0x2 | 0x4 | 0x400 | (0x800 if polarity else 0)
    header = bytearray(bytes(16) + uuid.UUID(FFS2).bytes_le +
                       struct.pack("<QIIHHHBB", length, 0x4856465F, attributes, header_length, 0, 0, 0, 2) +
                       struct.pack("<IIII", length // block, block, 0, 0))
    header[50:52] = struct.pack("<H", -sum(struct.unpack("<36H", header)) & 0xFFFF)
    image = bytes(header) + bytes(body)
    return image + erase * (length - len(image))


def check_volume(build, polarity, work):
    firmware = os.path.join(build, "firmware")
    image = os.path.join(work, f"polarity{polarity}.fv")
    with open(image, "wb") as f:
        f.write(volume([read(os.path.join(firmware, name + ".ffs")) for name, *_ in FILES], polarity))
    run = subprocess.run(["UEFIExtract", image, "all"], cwd=work, capture_output=True, text=True)
    # A volume without the reset vector file is no boot volume; nothing else may be said.
    said = [l for l in (run.stdout + run.stderr).splitlines() if l and "Volume Top File" not in l]
    # This UEFIExtract takes the zero-filled free space of a polarity-0 volume for
    # a file header of size 0; the files before it are read all the same.
    quirk = "parseVolumeBody: file header parsing failed with invalid size"
    if polarity == 0 and quirk in said:
        print(f"uefitool_volume: NOTE polarity 0: UEFIExtract says '{quirk}' about the zero-filled free space")
        said.remove(quirk)
    check(run.returncode == 0 and not said, f"polarity {polarity}: UEFIExtract unpacks the volume {said}")
    report = read(image + ".report.txt").decode("latin-1")
    check("invalid" not in report.lower(), f"polarity {polarity}: no invalid item in the report")

    volumes = children(image + ".dump")
    if not volumes:
        check(False, f"polarity {polarity}: a volume in the dump")
        return
    fv = info(volumes[0])
    check(fv.get("FileSystem GUID") == FFS2 and fv.get("Erase polarity") == str(polarity)
          and fv.get("Checksum", "").endswith("valid") and not fv.get("Checksum", "").endswith("invalid"),
          f"polarity {polarity}: volume {fv.get('FileSystem GUID')}, erase polarity {fv.get('Erase polarity')}, "
          f"checksum {fv.get('Checksum')}")
    found = [d for d in children(volumes[0]) if info(d).get("Type") == "File"]
    check(len(found) == len(FILES), f"polarity {polarity}: {len(found)} files found, {len(FILES)} placed")
    state = "F8h" if polarity else "07h"
    for (name, guid, file_type, subtype, sections, depex), directory in zip(FILES, found):
        f = info(directory)
        what = f"polarity {polarity}: {name}"
        check(f.get("File GUID") == guid and f.get("Type byte") == file_type and f.get("Subtype") == subtype,
              f"{what}: GUID {f.get('File GUID')}, type {f.get('Type byte')} ({f.get('Subtype')})")
        check(f.get("Header checksum", "").endswith(", valid") and f.get("Data checksum") == "AAh, valid"
              and f.get("State") == state,
              f"{what}: header checksum {f.get('Header checksum')}, data checksum {f.get('Data checksum')}, "
              f"state {f.get('State')}")
        parts = children(directory)
        got = [info(p).get("Subtype") for p in parts]
        check(got == sections, f"{what}: sections {got}")
        if depex is not None:
            ui = [info(p).get("Text") for p in parts if info(p).get("Subtype") == "UI"]
            check(ui == [name] and f.get("Text") == name, f"{what}: user-interface name {ui}")
            parsed = [info(p).get("Parsed expression") for p in parts if info(p).get("Subtype") == "DXE dependency"]
            check(parsed == [depex], f"{what}: dependency expression {parsed}")
            bodies = [read(os.path.join(p, "body.bin")) for p in parts if info(p).get("Subtype") == "PE32 image"]
            image_file = os.path.join(build, "efi", name + ".efi")
            check(len(bodies) == 1 and bodies[0] == read(image_file),
                  f"{what}: the PE32 section is byte for byte {os.path.relpath(image_file, build)}")
        else:
            aml = os.path.join(build, "coretune", "acpi")
            same = [read(os.path.join(p, "body.bin")) == read(os.path.join(aml, t + ".aml"))
                    for p, t in zip(parts, SSDT_NAMES)]
            check(len(same) == len(SSDT_NAMES) and all(same),
                  f"{what}: the raw sections are the compiled tables {SSDT_NAMES} in order ({same})")


def main():
    build = os.path.abspath(sys.argv[1])
    if shutil.which("UEFIExtract") is None:
        print("uefitool_volume: SKIP UEFIExtract is not installed (uefitool-cli; scripts/bootstrap installs it)")
        sys.exit(77)
    for name, *_ in FILES:
        if not os.path.exists(os.path.join(build, "firmware", name + ".ffs")):
            print(f"uefitool_volume: SKIP {name}.ffs is not built (PE32+ images are off in this build)")
            sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        for polarity in (0, 1):
            check_volume(build, polarity, work)
    print(f"uefitool_volume: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


main()
