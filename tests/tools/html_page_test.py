#!/usr/bin/env python3
"""fwsim --html in a real browser: every built-in board's page is rendered by
headless Chromium (driven over its DevTools pipe), and the charts and tables
are read back from the rendered DOM and checked against the JSON report of the
same run. A screenshot is saved next to each page, unless --no-screenshots:
the sanitizer tree's pages are the normal tree's, whose pictures stand for
them, and a full-page picture costs the browser more than all the checks.

usage: html_page_test.py FWSIM OUT_DIR [--no-screenshots]
Exits 77 (skipped) when no Chromium is installed."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
BROWSER_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe", "--hide-scrollbars", "--window-size=1280,900",
]
# Every wait on the browser is bounded; a hang fails the case instead of the suite.
REPLY_LIMIT_SECONDS = 60


class Browser:
    """Chromium with its DevTools protocol on file descriptors 3 and 4."""

    def __init__(self, binary):
        self.profile = tempfile.mkdtemp(prefix="fwsim-html-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire():
            # The browser reads on 3 and writes on 4; copy high first so neither end is clobbered.
            import fcntl
            high_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            high_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.process = subprocess.Popen(
            [binary, *BROWSER_FLAGS, "--user-data-dir=" + self.profile, "about:blank"],
            pass_fds=(to_browser_r, from_browser_w, 3, 4), preexec_fn=wire,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _message(self, deadline):
        import select
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the browser did not answer")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + REPLY_LIMIT_SECONDS
        while True:
            reply = self._message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method, session):
        deadline = time.monotonic() + REPLY_LIMIT_SECONDS
        for i, e in enumerate(self.events):
            if e.get("method") == method and e.get("sessionId") == session:
                return self.events.pop(i)
        while True:
            event = self._message(deadline)
            if event.get("method") == method and event.get("sessionId") == session:
                return event
            self.events.append(event)


# Read from the rendered page: what the browser laid out, not the page source.
EXTRACT = r"""
(() => {
  const boxes = (sel, root) => [...(root || document).querySelectorAll(sel)];
  // A vertical line has no width, a zero bar no width: either extent shows it was laid out.
  const shown = el => { const r = el.getBoundingClientRect(); return r.width > 0 || r.height > 0; };
  const cells = tr => [...tr.cells].map(c => c.innerText.trim());
  return [...document.querySelectorAll('section.boot')].map(sec => ({
    boot: +sec.dataset.boot,
    pstatePoints: boxes('svg.pstate-chart circle.pstate-point', sec).map(c => ({
      index: +c.dataset.index, mhz: +c.dataset.mhz, mw: +c.dataset.mw, turbo: c.classList.contains('turbo'),
      x: c.getBoundingClientRect().x, y: c.getBoundingClientRect().y, shown: shown(c)})),
    turboLabels: boxes('svg.pstate-chart text.turbo-label', sec).filter(shown).length,
    ctdpLines: boxes('svg.pstate-chart line.ctdp-level', sec).map(l => +l.dataset.ratio),
    ppc: boxes('svg.pstate-chart line.ppc-limit', sec).map(l => ({index: +l.dataset.index, mhz: +l.dataset.mhz, shown: shown(l)})),
    pstateRows: boxes('table.pstate-table tr', sec).slice(1).map(cells),
    powerBars: boxes('svg.power-chart rect.power-bar', sec).map(r => ({name: r.dataset.limit, watts: +r.dataset.watts,
      width: r.getBoundingClientRect().width})),
    cstateRows: boxes('table.cstate-table tr', sec).slice(1).map(cells),
    cstateBars: boxes('svg.cstate-chart rect.cstate-bar', sec).map(r => ({state: r.dataset.state, latency: +r.dataset.latency,
      width: r.getBoundingClientRect().width, shown: shown(r)})),
    lockRows: boxes('table.locks tr', sec).slice(1).map(tr => ({cells: cells(tr), differs: tr.classList.contains('differs')})),
    flashBlocks: boxes('svg.flash-map rect.flash-block', sec).filter(shown).length,
    flashProgrammed: boxes('svg.flash-map rect.flash-block.programmed', sec).map(r => +r.dataset.programs),
    flashMismatch: boxes('svg.flash-map rect.flash-block.mismatch', sec).length,
    flashBackup: boxes('svg.flash-map rect.flash-block.backup', sec).length,
    markers: boxes('svg.flash-map path.marker', sec).filter(shown).map(m => m.dataset.offset),
    regionRows: boxes('table.flash-regions tr', sec).slice(1).map(cells),
    scriptRows: boxes('table.boot-script tr', sec).slice(1).map(cells),
    acpiRows: boxes('table.acpi-tables tr', sec).slice(1).map(cells),
    amlLinks: boxes('table.acpi-tables a.aml', sec).map(a => a.getAttribute('href')),
    faults: boxes('ul.faults li', sec).length,
    bootRatio: boxes('p.boot-ratio', sec).map(p => p.innerText),
    turboRows: boxes('table.turbo-limits tr', sec).slice(1).map(cells),
    mailboxRows: boxes('table.pcu-mailbox tr', sec).slice(1).map(cells),
    pstateLegend: boxes('div.pstate-legend span', sec).filter(shown).map(s => s.innerText),
    video: boxes('.video-table-outcome', sec).map(p => p.innerText),
    failedBlocks: boxes('svg.flash-map rect.flash-block.failed', sec).filter(shown).map(r => r.dataset.address),
    failedCrosses: boxes('svg.flash-map path.failed-cross', sec).filter(shown).length,
    postureRows: boxes('table.flash-posture tr', sec).slice(1).map(tr => ({cells: cells(tr), differs: tr.classList.contains('differs')})),
    rangeRows: boxes('table.protected-ranges tr', sec).slice(1).map(cells),
    protectedBlocks: boxes('svg.flash-map rect.flash-block.write-protected', sec).filter(shown).map(r => r.dataset.address),
    sideEffects: boxes('ul.side-effects li', sec).length,
    regionEnds: boxes('table.flash-regions tr', sec).slice(1).map(tr => cells(tr).slice(8)),
    // The boot's row of the request history above the boot sections.
    historyRow: (r => r ? cells(r) : null)(document.querySelectorAll('table.request-history tr')[+sec.dataset.boot]),
  }));
})()
"""


def expect(failures, condition, what):
    if not condition:
        failures.append(what)


def watts(milliwatts):
    """A power in mW as the page shows it in W: no fraction when whole, else up to three decimals."""
    return str(milliwatts // 1000) if milliwatts % 1000 == 0 else f"{milliwatts / 1000:.3f}".rstrip("0").rstrip(".")


def check_boot(failures, report_boot, page_boot, page_dir):
    tag = f"boot {page_boot['boot']}"
    c = report_boot.get("coretune", {})
    table = c.get("pstates", {}).get("PStateTable", {})
    entries = table.get("Entries", [])
    points = page_boot["pstatePoints"]
    expect(failures, len(points) == len(entries), f"{tag}: {len(points)} P-state points for {len(entries)} entries")
    expect(failures, all(p["shown"] for p in points), f"{tag}: a P-state point is not drawn")
    expect(failures, [(p["index"], p["mhz"], p["mw"]) for p in points] ==
           [(e["Index"], e["MHz"], e["Power"]) for e in entries], f"{tag}: P-state points differ from the report")
    # Drawn where they belong: faster is further right, more power is higher up.
    for a, b in zip(points, points[1:]):
        if a["mhz"] > b["mhz"]:
            expect(failures, a["x"] > b["x"], f"{tag}: P-state {a['index']} is not right of {b['index']}")
        if a["mw"] > b["mw"]:
            expect(failures, a["y"] < b["y"], f"{tag}: P-state {a['index']} is not above {b['index']}")
    expect(failures, [r[:4] for r in page_boot["pstateRows"]] ==
           [[str(e["Index"]), str(e["Ratio"]), str(e["MHz"]), watts(e["Power"])] for e in entries],
           f"{tag}: the P-state table differs from the report")
    max_non_turbo = c.get("processor_globals", {}).get("MaxNonTurboRatio")
    turbo = [e["Index"] for e in entries if max_non_turbo is not None and e["Ratio"] > max_non_turbo]
    expect(failures, [p["index"] for p in points if p["turbo"]] == turbo, f"{tag}: turbo marks {turbo} expected")
    expect(failures, page_boot["turboLabels"] == len(turbo), f"{tag}: turbo labels")
    levels = c.get("config_tdp", {}).get("levels", [])
    if entries:
        expect(failures, page_boot["ctdpLines"] == [l["ratio"] for l in levels], f"{tag}: Config TDP lines")
        ppc = c.get("config_tdp", {}).get("PStateLimitIndex")
        ppc_entry = [e for e in entries if e["Index"] == ppc]
        expect(failures, [(p["index"], p["mhz"]) for p in page_boot["ppc"]] ==
               [(ppc, e["MHz"]) for e in ppc_entry] and all(p["shown"] for p in page_boot["ppc"]),
               f"{tag}: _PPC line at P-state {ppc}")

    if entries:
        expect(failures, any("_PPC" in t for t in page_boot["pstateLegend"]) and
               any("shaded band" in t for t in page_boot["pstateLegend"]), f"{tag}: the P-state chart's legend")
    turbo_limits = c.get("pstates", {}).get("turbo_ratio_limits", {}).get("final", [])
    expect(failures, [r[:3] for r in page_boot["turboRows"]] ==
           [[str(k + 1), str(r), str(r * 100)] for k, r in enumerate(turbo_limits)], f"{tag}: turbo ratio limits")
    mailbox = c.get("pstates", {}).get("pcu_mailbox_commands", [])
    expect(failures, [r[1:4] for r in page_boot["mailboxRows"]] ==
           [[m["command"], m["data_sent"], m["data_reply"]] for m in mailbox], f"{tag}: PCU mailbox commands")
    ratios = c.get("boot_ratio", [])
    if ratios:
        expect(failures, len(page_boot["bootRatio"]) == 1 and all(str(r) in page_boot["bootRatio"][0] for r in ratios),
               f"{tag}: boot ratio {page_boot['bootRatio']}")
    video = report_boot.get("videotable")
    if video:
        shown = page_boot["video"][0] if page_boot["video"] else ""
        if video.get("written"):
            expect(failures, f"handed over: {video['VbtSize']} bytes at {video['VbtAddress']}" in shown,
                   f"{tag}: video table outcome {shown!r}")
        else:
            expect(failures, shown.startswith("No video table") or shown.startswith("Not dispatched"),
                   f"{tag}: video table outcome {shown!r}")

    limits = c.get("power_limits")
    if limits:
        bars = {b["name"]: b for b in page_boot["powerBars"]}
        for name in ("PL1", "PL2", "PL3"):
            expect(failures, name in bars and abs(bars[name]["watts"] - limits[name]["watts"]) < 1e-3,
                   f"{tag}: {name} bar")
        if limits["PL1"]["watts"] > 0 and "PL2" in bars and "PL1" in bars:
            ratio = bars["PL2"]["width"] / bars["PL1"]["width"]
            expect(failures, abs(ratio - limits["PL2"]["watts"] / limits["PL1"]["watts"]) < 0.02,
                   f"{tag}: PL1 and PL2 bars are not drawn to scale")
        for i, level in enumerate(levels):
            bar = bars.get(f"Config TDP {i} PL1")
            expect(failures, bar is not None and abs(bar["watts"] - level["PL1_watts"]) < 1e-3, f"{tag}: cTDP {i} bar")

    cstates = c.get("cstates")
    if cstates:
        expect(failures, page_boot["cstateRows"] ==
               [[k, cstates["mwait_hints"][k], str(v)] for k, v in cstates["latency_us"].items()],
               f"{tag}: C-state table")
        bars = page_boot["cstateBars"]
        expect(failures, [(b["state"], b["latency"]) for b in bars] == list(cstates["latency_us"].items())
               and all(b["shown"] for b in bars), f"{tag}: C-state bars")
        longest = max(bars, key=lambda b: b["latency"], default=None)
        for b in bars:
            if longest and longest["latency"] > 0:
                expect(failures, abs(b["width"] / longest["width"] - b["latency"] / longest["latency"]) < 0.02,
                       f"{tag}: C-state bar {b['state']} is not drawn to scale")

    locks, asked = c.get("locks", {}), c.get("locks_requested", {})
    expect(failures, [r["cells"][0] for r in page_boot["lockRows"]] == list(locks), f"{tag}: lock rows")
    for row in page_boot["lockRows"]:
        name = row["cells"][0]
        ended = locks.get(name)
        values = ended if isinstance(ended, list) else [ended]
        differs = name in asked and any(v != asked[name] for v in values)
        expect(failures, row["differs"] == differs and (("differs" in row["cells"][3]) == differs),
               f"{tag}: lock {name} marked {'differs' if row['differs'] else 'same'}")

    flash = report_boot.get("flashmirror")
    if flash:
        part = int(flash["part"]["size"], 16)
        expect(failures, page_boot["flashBlocks"] == part // 0x10000, f"{tag}: flash map has {page_boot['flashBlocks']} blocks")
        programmed = [b["programs"] for r in flash["regions"] for b in r["blocks"] if b["programs"] > 0]
        expect(failures, sorted(page_boot["flashProgrammed"]) == sorted(programmed), f"{tag}: programmed blocks")
        expect(failures, page_boot["flashBackup"] == sum(len(r["blocks"]) for r in flash["regions"]), f"{tag}: backup blocks")
        expect(failures, page_boot["flashMismatch"] ==
               sum(1 for r in flash["regions"] for b in r["blocks"] if not b["matches_primary"]), f"{tag}: verify marks")
        expect(failures, sorted(page_boot["markers"]) == sorted(flash["markers"]), f"{tag}: markers")
        expect(failures, [[r[1], r[2], r[4]] for r in page_boot["regionRows"]] ==
               [[r["source"], r["destination"], str(r["blocks_programmed"])] for r in flash["regions"]],
               f"{tag}: flash region table")
        ends = [[hex(int(r[k], 16) + int(r["size"], 16) - 1).upper().replace("0X", "0x") for k in ("source", "destination")]
                for r in flash["regions"]]
        expect(failures, page_boot["regionEnds"] == ends, f"{tag}: region ends {page_boot['regionEnds']}")
        failed_blocks = sorted(hex(int(r["failed_at"], 16) & ~0xFFFF).upper().replace("0X", "0x")
                               for r in flash["regions"] if r.get("failed_at"))
        expect(failures, sorted(page_boot["failedBlocks"]) == failed_blocks and
               page_boot["failedCrosses"] == len(failed_blocks), f"{tag}: failing blocks {page_boot['failedBlocks']}")
        posture = flash.get("write_window", {}).get("posture")
        if posture:
            bits = ["bios_write_enable", "bios_lock_enable", "smm_bios_write_protect", "configuration_lockdown",
                    "block_protect"]
            shown_as = lambda v: ("set" if v else "clear") if isinstance(v, bool) else str(v)
            rows = page_boot["postureRows"]
            expect(failures, [r["cells"][:3] for r in rows] ==
                   [[b, shown_as(posture["before_mirror"][b]), shown_as(posture["after_mirror"][b])] for b in bits],
                   f"{tag}: flash posture rows {[r['cells'] for r in rows]}")
            for r, b in zip(rows, bits):
                good = posture["good_practice"][b]
                after = posture["after_mirror"][b]
                ok = after != 0 if isinstance(good, str) else after == good
                expect(failures, r["differs"] == (not ok) and ("not good practice" in r["cells"][4]) == (not ok),
                       f"{tag}: {b} marked against good practice")
            ranges = posture["after_mirror"]["protected_ranges"]
            expect(failures, [r[0] for r in page_boot["rangeRows"]] == [p["register"] for p in ranges],
                   f"{tag}: protected range rows")
            base = int(flash["part"]["window_base"], 16)
            covered = sorted({hex(base + block).upper().replace("0X", "0x")
                              for p in ranges if p["write_protect"]
                              for block in range(int(p["base"], 16) & ~0xFFFF, int(p["limit"], 16) + 1, 0x10000)})
            expect(failures, sorted(page_boot["protectedBlocks"]) == covered,
                   f"{tag}: {len(page_boot['protectedBlocks'])} write-protected blocks drawn, {len(covered)} covered")
        expect(failures, page_boot["sideEffects"] == len(flash.get("side_effects", [])), f"{tag}: side effects")
        outcome = [i for i in report_boot.get("verdict", {}).get("items", []) if i["item"] == "mirror"]
        row = page_boot["historyRow"]
        expect(failures, row is not None and outcome and row[-1] == f"{outcome[0]['outcome']}: {outcome[0]['detail']}",
               f"{tag}: the request history's outcome {row}")

    script = report_boot.get("boot_script", [])
    expect(failures, [[r[2], r[4]] for r in page_boot["scriptRows"]] == [[e["opcode"], e["address"]] for e in script],
           f"{tag}: boot script rows")
    tables = report_boot.get("acpi_tables", [])
    expect(failures, [[r[0], r[1], r[2], r[3]] for r in page_boot["acpiRows"]] ==
           [[t["signature"], t["oem_table_id"], str(t["length"]), t["checksum"]] for t in tables],
           f"{tag}: ACPI table rows")
    expect(failures, len(page_boot["amlLinks"]) == sum(1 for t in tables if t["aml_file"]), f"{tag}: .aml links")
    for link in page_boot["amlLinks"]:
        path = os.path.join(page_dir, link)
        expect(failures, os.path.isfile(path) and os.path.getsize(path) >= 36, f"{tag}: {link} not written next to the page")
    expect(failures, page_boot["faults"] == len(report_boot.get("faults", [])), f"{tag}: fault list")


def open_tab(browser):
    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
        browser.call(domain, session)
    return session


def render(browser, session, page, screenshot):
    """The page's boot sections as laid out, the requests it made and the problems it
    reported; with a screenshot file name, its picture saved there."""
    browser.events = [e for e in browser.events if e.get("sessionId") != session]
    browser.call("Page.navigate", session, url="file://" + os.path.abspath(page))
    browser.wait_for("Page.loadEventFired", session)
    result = browser.call("Runtime.evaluate", session, expression=EXTRACT, returnByValue=True)
    if "exceptionDetails" in result:
        raise RuntimeError(f"reading the page failed: {result['exceptionDetails']}")
    requests = browser.call("Runtime.evaluate", session, returnByValue=True,
                            expression="performance.getEntriesByType('resource').map(e => e.name)")["result"]["value"]
    if screenshot:
        metrics = browser.call("Page.getLayoutMetrics", session)["cssContentSize"]
        # optimizeForSpeed: a faster, larger PNG of the same pixels.
        shot = browser.call("Page.captureScreenshot", session, format="png", optimizeForSpeed=True,
                            captureBeyondViewport=True,
                            clip={"x": 0, "y": 0, "width": metrics["width"], "height": min(metrics["height"], 16000),
                                  "scale": 1})
        import base64
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    problems = []
    for e in browser.events:
        if e.get("sessionId") != session:
            continue
        m, p = e.get("method"), e.get("params", {})
        if m == "Runtime.exceptionThrown":
            problems.append("script exception: " + json.dumps(p.get("exceptionDetails", {}))[:200])
        elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "warning", "assert"):
            problems.append("console " + p["type"] + ": " + json.dumps(p.get("args", []))[:200])
        elif m == "Log.entryAdded" and p["entry"].get("level") in ("error", "warning"):
            problems.append("log: " + p["entry"].get("text", ""))
    return result["result"]["value"], requests, problems


def main():
    fwsim, out_dir = sys.argv[1], sys.argv[2]
    screenshots = "--no-screenshots" not in sys.argv[3:]
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if not binary:
        print("SKIPPED: no Chromium installed (scripts/bootstrap installs Debian's chromium); the pages were not rendered")
        return SKIP
    os.makedirs(out_dir, exist_ok=True)
    # A board's name starts its line; its description follows indented.
    boards = [line.split()[0] for line in
              subprocess.run([fwsim, "--list-boards"], check=True, capture_output=True, text=True).stdout.splitlines()
              if line and not line[0].isspace()]
    cases = [(b, []) for b in boards] + [("desktop-306c3-backup", ["--boots", "3"])]
    # A mirror that fails verifying region 1, to see the failing block marked. Its
    # profile has a directory of its own: "extends" looks beside the file first,
    # where the reports of the other runs would be.
    os.makedirs(os.path.join(out_dir, "profiles"), exist_ok=True)
    stuck = os.path.join(out_dir, "profiles", "stuck-bit.json")
    with open(stuck, "w") as f:
        json.dump({"extends": "desktop-306c3-backup",
                   "variables": {"UpdateBackupBIOSImage": {"guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8",
                                                           "attributes": 7, "data": "02"}},
                   "cmos": {"0x51": "0x02"},
                   "flash": {"stuck_bits": [{"address": "0xE00010", "mask": "0x01"}]}}, f)
    cases.append((stuck, ["--boots", "1"]))
    # Every board's fwsim run starts at once, each writing its own files, so the
    # runs overlap with the browser's start and with the rendering of the pages
    # already written.
    runs = []
    for board, extra in cases:
        name = os.path.splitext(os.path.basename(board))[0] + ("-" + "-".join(a.strip("-") for a in extra) if extra else "")
        page = os.path.join(out_dir, name + ".html")
        report_path = os.path.join(out_dir, name + ".json")
        for stale in (page, report_path, os.path.join(out_dir, name + ".png")):
            if os.path.exists(stale):
                os.remove(stale)
        run = subprocess.Popen([fwsim, "--board", board, *extra, "--json", report_path, "--html", page],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        runs.append((name, page, report_path, run))
    browser = Browser(binary)
    passed = failed = 0
    try:
        tab = open_tab(browser)
        for name, page, report_path, run in runs:
            _, stderr = run.communicate()
            failures = []
            if run.returncode not in (0, 1) or not os.path.isfile(page):
                failures.append(f"fwsim exited {run.returncode}: {stderr.strip()}")
            else:
                with open(report_path) as f:
                    report = json.load(f)
                boots, requests, problems = render(browser, tab, page,
                                                   os.path.join(out_dir, name + ".png") if screenshots else None)
                failures += problems
                expect(failures, not [r for r in requests if not r.startswith("file:")] and not requests,
                       f"the page fetched {requests}")
                expect(failures, len(boots) == len(report["boots"]), f"{len(boots)} boot sections for {len(report['boots'])} boots")
                for report_boot, page_boot in zip(report["boots"], boots):
                    check_boot(failures, report_boot, page_boot, out_dir)
            if failures:
                failed += 1
                print(f"FAIL {name}:\n  " + "\n  ".join(failures))
            else:
                passed += 1
                print(f"ok   {name}: {page} ({len(report['boots'])} boot(s))" +
                      (f", screenshot {name}.png" if screenshots else ""))
    finally:
        browser.close()
        for _, _, _, run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
