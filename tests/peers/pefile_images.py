#!/usr/bin/python3
"""The driver images as Debian's pefile reads them: x86-64 PE32+ boot-service
drivers, no imports, section alignment 16, and base relocations that only
point at addresses inside the image.

    pefile_images.py BUILD_DIR
Exits 77 (skipped) when pefile is not installed.
"""
import os
import struct
import sys

try:
    import pefile
except ImportError:
    print("pefile_images: SKIP python3-pefile is not installed (scripts/bootstrap installs it)")
    sys.exit(77)

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_DIR64 = 10
SECTION_ALIGNMENT = 16

# Images whose static interface records hold function pointers need fixups.
DRIVERS = {"CoreTuneDxe": False, "FlashMirrorDxe": True, "VideoTableDxe": False}

failed = 0
passed = 0


def check(ok, text):
    global failed, passed
    print(("pefile_images: PASS " if ok else "pefile_images: FAIL ") + text)
    if ok:
        passed += 1
    else:
        failed += 1


def relocations(pe):
    return [e for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for e in block.entries]


def main():
    build = sys.argv[1]
    for name, needs_fixups in DRIVERS.items():
        path = os.path.join(build, "efi", name + ".efi")
        if not os.path.exists(path):
            print(f"pefile_images: SKIP {path} is not built (PE32+ images are off in this build)")
            sys.exit(77)
        pe = pefile.PE(path)
        opt = pe.OPTIONAL_HEADER
        check(not pe.get_warnings(), f"{name}: pefile reads it without warnings {pe.get_warnings()}")
        check(pe.FILE_HEADER.Machine == IMAGE_FILE_MACHINE_AMD64, f"{name}: machine x86-64 ({pe.FILE_HEADER.Machine:#x})")
        check(opt.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, f"{name}: PE32+ ({opt.Magic:#x})")
        check(opt.Subsystem == IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
              f"{name}: subsystem EFI boot-service driver ({opt.Subsystem})")
        imports = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
        check(not imports, f"{name}: nothing imported ({[i.dll for i in imports]})")
        check(opt.SectionAlignment == SECTION_ALIGNMENT
              and all(s.VirtualAddress % SECTION_ALIGNMENT == 0 for s in pe.sections),
              f"{name}: sections aligned to {SECTION_ALIGNMENT} bytes ({opt.SectionAlignment})")
        entry_in_text = any(s.contains_rva(opt.AddressOfEntryPoint) and s.Characteristics & 0x20000000
                            for s in pe.sections)
        check(entry_in_text, f"{name}: entry point {opt.AddressOfEntryPoint:#x} in an executable section")
        check(not pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED, f"{name}: relocations not stripped")

        fixups = [e for e in relocations(pe) if e.type != IMAGE_REL_BASED_ABSOLUTE]
        if needs_fixups:
            check(fixups, f"{name}: base relocations present ({len(fixups)})")
        else:
            print(f"pefile_images: NOTE {name}: holds no absolute address, {len(fixups)} base relocations")
        kinds = sorted({e.type for e in fixups})
        check(all(t == IMAGE_REL_BASED_DIR64 for t in kinds), f"{name}: every fixup is a 64-bit one ({kinds})")
        inside = all(
            0 <= struct.unpack("<Q", pe.get_data(e.rva, 8))[0] - opt.ImageBase < opt.SizeOfImage for e in fixups)
        check(inside, f"{name}: every fixed-up address points into the image")
    print(f"pefile_images: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


main()
