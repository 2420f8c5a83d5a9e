"""Reading what Debian's UEFIExtract (uefitool-cli) writes: a directory per
item of the tree, named "INDEX NAME", with its fields in info.txt and its body
in body.bin; and what we ship, as the peers expect to find it."""
import os

PM_POLICY = "1279E288-24CD-47E9-96BA-D7A38C17BD64"
FRAMEWORK_FV = "389F751F-1838-4388-8390-CD8154BD27F8"
SA_POLICY = "912A2913-42A8-45B0-822F-A94D1EAE9965"
SSDT_NAMES = ["CpuSsdt", "Cpu0Ist", "Cpu0Cst", "ApIst", "ApCst", "Cpu0Tst", "ApTst", "Zentrill", "CtdpB"]

# What we ship (docs/integration.md): file, GUID, type, sections, UI name, dependency expression.
FILES = [
    ("CoreTuneDxe", "587A0F25-B828-44A9-826B-B584E04830C8", "07h", "DXE driver",
     ["DXE dependency", "PE32 image", "UI"], [f"PUSH {PM_POLICY}", "END"]),
    ("FlashMirrorDxe", "B187FC6E-EB78-4188-8A93-219F7FF6F5A1", "07h", "DXE driver",
     ["DXE dependency", "PE32 image", "UI"], ["TRUE", "END"]),
    ("VideoTableDxe", "871CD2DA-4E87-41E1-BEC4-A295B08EA89B", "07h", "DXE driver",
     ["DXE dependency", "PE32 image", "UI"], [f"PUSH {FRAMEWORK_FV}", f"PUSH {SA_POLICY}", "AND", "END"]),
    ("CoreTuneSsdt", "C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3", "02h", "Freeform", ["Raw"] * len(SSDT_NAMES), None),
]


def info(directory):
    fields = {}
    lines = open(os.path.join(directory, "info.txt"), encoding="latin-1").read().splitlines()
    for i, line in enumerate(lines):
        if line == "Parsed expression:":
            fields["Parsed expression"] = [l.strip() for l in lines[i + 1:] if l.strip()]
            break
        key, sep, value = line.partition(": ")
        if sep:
            # A file's "Type" comes twice: the tree item's kind, then the type byte.
            fields[key if key not in fields else key + " byte"] = value
    return fields


def children(directory):
    entries = [e for e in os.listdir(directory) if os.path.isdir(os.path.join(directory, e))]
    return [os.path.join(directory, e) for e in sorted(entries, key=lambda e: int(e.split(" ")[0]))]


OVMF = "/usr/share/OVMF/OVMF_CODE_4M.fd"


def shipped(build):
    """(name, path, expected) for every file the image tests put into the image, in order."""
    firmware = os.path.join(build, "firmware")
    known = {name: rest for name, *rest in FILES}
    drivers = open(os.path.join(firmware, "drivers.list")).read().split()
    files = []
    for name in drivers + ["CoreTuneSsdt"]:
        files.append((name, os.path.join(firmware, name + ".ffs"), known.get(name)))
    if os.path.exists(os.path.join(firmware, "Vbt.ffs")):
        files.append(("Vbt", os.path.join(firmware, "Vbt.ffs"), None))
    return files


def read(path):
    with open(path, "rb") as f:
        return f.read()
