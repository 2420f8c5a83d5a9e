#!/usr/bin/python3
"""A firmware image made by fwimage as an independent parser reads it: our FFS
files put into Debian's OVMF_CODE_4M.fd (its DXE volume lies in an LZMA
section of the main volume), once as they are and once with their contents
compressed, and the whole image unpacked by Debian's UEFIExtract. Every file
must be found in the DXE volume, under the LZMA section, with a valid header,
its sections, its dependency expression, and the bytes we built. The images
are the ones firmware_images.py made in BUILD_DIR/test-images (the test fixture).

    uefitool_image.py BUILD_DIR
Exits 77 (skipped) when UEFIExtract, OVMF or the PE32+ images are missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from uefiextract_dump import OVMF, SSDT_NAMES, children, info, read, shipped

LZMA = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
VBT = "878AC2CC-5343-46F2-B563-51F89DAF56BA"

passed = 0
failed = 0


def check(ok, text):
    global passed, failed
    print(("uefitool_image: PASS " if ok else "uefitool_image: FAIL ") + text)
    if ok:
        passed += 1
    else:
        failed += 1


def walk(directory):
    for child in children(directory):
        yield child
        yield from walk(child)


def check_driver(build, what, name, directory, expected, compressed):
    f = info(directory)
    parts = children(directory)
    got = [info(p).get("Subtype") for p in parts]
    image_parts = parts
    if compressed:
        want = ["DXE dependency", "GUID defined", "UI"]
        guided = [p for p in parts if info(p).get("Subtype") == "GUID defined"]
        check(got == want and len(guided) == 1 and info(guided[0]).get("Section GUID") == LZMA
              and info(guided[0]).get("Compression algorithm") == "LZMA",
              f"{what}: sections {got}, the image in an LZMA section")
        image_parts = children(guided[0]) if guided else []
        inner = [info(p).get("Subtype") for p in image_parts]
        check(inner == ["PE32 image"], f"{what}: inside the LZMA section {inner}")
    else:
        check(got == ["DXE dependency", "PE32 image", "UI"], f"{what}: sections {got}")
    check(f.get("Text") == name, f"{what}: user-interface name {f.get('Text')}")
    parsed = [info(p).get("Parsed expression") for p in parts if info(p).get("Subtype") == "DXE dependency"]
    if expected is not None:
        check(parsed == [expected[4]], f"{what}: dependency expression {parsed}")
    else:
        check(len(parsed) == 1 and parsed[0] and parsed[0][-1] == "END", f"{what}: dependency expression {parsed}")
    bodies = [read(os.path.join(p, "body.bin")) for p in image_parts if info(p).get("Subtype") == "PE32 image"]
    image_file = os.path.join(build, "efi", name + ".efi")
    check(len(bodies) == 1 and bodies[0] == read(image_file),
          f"{what}: the PE32 section is byte for byte {os.path.relpath(image_file, build)}")


def check_image(build, images, compressed, work):
    mode = "compressed" if compressed else "plain"
    image = os.path.join(work, f"{mode}.fd")
    files = shipped(build)
    made = os.path.join(images, mode + ".fd")
    status = os.path.join(images, mode + ".status")
    ok = os.path.exists(made) and os.path.exists(status) and read(status).strip() == b"0"
    check(ok, f"{mode}: fwimage wrote the image (firmware_images: {images})")
    if not ok:
        return
    # UEFIExtract writes its dump beside the image.
    shutil.copyfile(made, image)
    run = subprocess.run(["UEFIExtract", image, "all"], cwd=work, capture_output=True, text=True)
    check(run.returncode == 0, f"{mode}: UEFIExtract unpacks the image")
    report = read(image + ".report.txt").decode("latin-1")
    check("invalid" not in report.lower(), f"{mode}: no invalid item in the report")

    found = {}
    for directory in walk(image + ".dump"):
        fields = info(directory)
        if fields.get("Type") == "File":
            found.setdefault(fields.get("File GUID"), []).append(directory)
    for name, path, expected in files:
        data = read(path)
        guid = "%08X-%04X-%04X-%02X%02X-%s" % (int.from_bytes(data[0:4], "little"), int.from_bytes(data[4:6], "little"),
                                                int.from_bytes(data[6:8], "little"), data[8], data[9], data[10:16].hex().upper())
        what = f"{mode}: {name}"
        places = found.get(guid, [])
        check(len(places) == 1, f"{what}: {guid} found {len(places)} times")
        if len(places) != 1:
            continue
        directory = places[0]
        volume = os.path.dirname(directory)
        ancestors = [info(d) for d in (os.path.dirname(volume), os.path.dirname(os.path.dirname(volume)))]
        core = [c for c in children(volume) if info(c).get("Type byte") == "05h"]
        check(len(core) == 1 and ancestors[0].get("Subtype") == "Volume image"
              and ancestors[1].get("Section GUID") == LZMA,
              f"{what}: in the DXE volume, inside the main volume's LZMA section")
        f = info(directory)
        check(f.get("Header checksum", "").endswith(", valid") and f.get("Data checksum") == "AAh, valid"
              and f.get("State") == "F8h",
              f"{what}: header checksum {f.get('Header checksum')}, data checksum {f.get('Data checksum')}, "
              f"state {f.get('State')} (erase polarity 1)")
        if name == "Vbt":
            body = read(os.path.join(directory, "body.bin"))
            check(f.get("Subtype") == "Raw" and body == read(os.path.join(build, "firmware", "Vbt.bin")),
                  f"{what}: a raw file holding the table")
        elif name == "CoreTuneSsdt":
            parts = children(directory)
            if compressed:
                guided = [p for p in parts if info(p).get("Section GUID") == LZMA]
                check(len(parts) == 1 and len(guided) == 1, f"{what}: one LZMA section")
                parts = children(guided[0]) if guided else []
            aml = os.path.join(build, "coretune", "acpi")
            same = [info(p).get("Subtype") == "Raw" and read(os.path.join(p, "body.bin")) == read(os.path.join(aml, t + ".aml"))
                    for p, t in zip(parts, SSDT_NAMES)]
            check(len(parts) == len(SSDT_NAMES) and all(same),
                  f"{what}: the raw sections are the compiled tables {SSDT_NAMES} in order ({same})")
        else:
            check_driver(build, what, name, directory, expected, compressed)


def main():
    build = os.path.abspath(sys.argv[1])
    images = os.path.join(build, "test-images")
    if shutil.which("UEFIExtract") is None:
        print("uefitool_image: SKIP UEFIExtract is not installed (uefitool-cli; scripts/bootstrap installs it)")
        sys.exit(77)
    if not os.path.exists(OVMF):
        print(f"uefitool_image: SKIP {OVMF} is not installed (ovmf; scripts/bootstrap installs it)")
        sys.exit(77)
    for name, path, _ in shipped(build):
        if not os.path.exists(path):
            print(f"uefitool_image: SKIP {path} is not built (PE32+ images are off in this build)")
            sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        for compressed in (False, True):
            check_image(build, images, compressed, work)
    print(f"uefitool_image: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


main()
