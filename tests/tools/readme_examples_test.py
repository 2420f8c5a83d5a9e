#!/usr/bin/env python3
"""Every command the README shows in a ```sh block, run as a reader would (fwsim
on the PATH, a fresh directory), and checked against what the README says it
does. A command with no check here fails the test, so a new example gets one.

usage: readme_examples_test.py FWSIM README"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(line, cwd):
    return subprocess.run(["bash", "-c", line], cwd=cwd, capture_output=True, text=True, timeout=300)


def page_checks(r, cwd):
    page = os.path.join(cwd, "out", "ultrabook.html")
    text = open(page).read() if os.path.isfile(page) else ""
    return [(r.returncode == 0, f"exit {r.returncode}: {r.stderr.strip()}"),
            (text.startswith("<!DOCTYPE html>"), "the page is written"),
            ("<script" not in text and "src=" not in text, "no scripts, nothing fetched"),
            (os.path.isfile(os.path.join(cwd, "out", "ultrabook-boot1-SSDT-Cpu0Ist.aml")),
             "the .aml files are written next to the page with its name before them"),
            ('href="ultrabook-boot1-SSDT-Cpu0Ist.aml"' in text, "the page links them")]


def what_if_page(r, cwd):
    page = os.path.join(cwd, "what-if.html")
    text = open(page).read() if os.path.isfile(page) else ""
    turbo = re.findall(r'<table class="turbo-limits">(.*?)</table>', text)
    ratios = re.findall(r'<tr><td class="num">\d</td><td class="num">(\d+)</td>', turbo[0]) if turbo else []
    return [(r.returncode == 0, f"exit {r.returncode}: {r.stderr.strip()}"),
            ("WHAT-IF" in r.stdout and "what-if" in text, "the text and the page say it is a what-if"),
            (re.search(r'data-limit="PL1" data-watts="45"', text) is not None, "PL1 at 45 W"),
            (ratios == ["36", "36", "35", "34"], f"the turbo ratio limits 36, 36, 35, 34 (page has {ratios})")]


def config_tdp_warning(r, cwd):
    warning = ("policy.PmPowerLimitSettings.PowerLimit1: asked 45 W, got 65 W (Config TDP level 0 set 65 W;"
               " with Config TDP levels the policy's value is not used)")
    return [(r.returncode == 0, f"exit {r.returncode}: {r.stderr.strip()}"),
            ("warning: " + warning in r.stdout, "the warning the README quotes")]


def diff_lines(r, cwd):
    # The diff's own lines, without the two runs' text before them.
    diff = run("fwsim diff a.json b.json", cwd).stdout.splitlines()
    return [(r.returncode == 1, f"exit {r.returncode} (1: the reports differ): {r.stderr.strip()}"),
            ("boot 1: cpu 0 MSR 0x194: 0x100000 -> 0x0\n" in r.stdout, "the MSR line the README quotes"),
            ("boot 1: coretune.locks.MSR_FLEX_RATIO.20: true -> false\n" in r.stdout, "the lock line"),
            (diff and len(diff) == len(set(diff)), "each line once")]


def not_here(reason):
    return lambda r, cwd: [(True, reason)]


# The command as the README writes it -> its check; None: not run here, with the reason.
EXAMPLES = {
    "make run": "builds and installs packages; the build and the suite itself stand for it",
    "make test": "the whole suite, of which this test is a part",
    "make fuzz FUZZ_SECONDS=600": "ten minutes per fuzzer",
    "sudo modprobe msr; sudo modprobe cpuid": "loads kernel modules on the target",
    "sudo fwsim capture --out mybox.json && fwsim --board mybox.json":
        "needs the target's /dev/cpu; fwsim_capture_test runs the same over a saved capture (--root)",
    "build/tools/fwimage /usr/share/OVMF/OVMF_CODE_4M.fd -o flash.fd [--compress] build/firmware/*.ffs":
        "a synopsis with an optional switch; flash_budget and peer_uefitool_image run fwimage on that image",
    "mkdir -p out && fwsim --board ultrabook-306d4 --html out/ultrabook.html": page_checks,
    "fwsim --board desktop-306c3 --set policy.PmPowerLimitSettings.PowerLimit1=45 "
    "--set 'policy.TurboRatioLimits=[36,36,35,34]' --html what-if.html": what_if_page,
    "fwsim --board desktop-40671 --set policy.PmPowerLimitSettings.PowerLimit1=45": config_tdp_warning,
    "fwsim --json a.json; fwsim --set policy.LockSettings=0 --json b.json; fwsim diff a.json b.json": diff_lines,
}


def commands(readme):
    """Each command line of the ```sh blocks, its comment dropped."""
    lines, inside = [], False
    for line in open(readme):
        if line.startswith("```"):
            inside = line.strip() == "```sh"
            continue
        if inside:
            command = re.sub(r"\s+#.*$", "", line.rstrip("\n")).strip()
            if command and not line.startswith(" "):
                lines.append(command)
    return lines


def main():
    fwsim, readme = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="fwsim-readme-")
    os.makedirs(os.path.join(work, "bin"))
    os.symlink(fwsim, os.path.join(work, "bin", "fwsim"))
    os.environ["PATH"] = os.path.join(work, "bin") + os.pathsep + os.environ["PATH"]
    failed = 0
    try:
        found = commands(readme)
        for line in sorted(set(EXAMPLES) - set(found)):
            print(f"FAIL the README no longer shows: {line}")
            failed += 1
        for i, line in enumerate(found):
            check = EXAMPLES.get(line)
            if check is None:
                print(f"FAIL no check for the README's example: {line}")
                failed += 1
                continue
            if isinstance(check, str):
                print(f"not run  {line}  ({check})")
                continue
            cwd = os.path.join(work, f"example{i}")
            os.makedirs(cwd)
            problems = [what for ok, what in check(run(line, cwd), cwd) if not ok]
            if problems:
                failed += 1
                print(f"FAIL {line}:\n  " + "\n  ".join(problems))
            else:
                print(f"ok   {line}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
