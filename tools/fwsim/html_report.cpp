// The --html page: the backup request across boots, then one section per boot
// with its verdict, drivers, boot ratio, P-states, turbo ratio limits, power
// limits, PCU mailbox commands, C-states, locks, video table, flash, S3 boot
// script, ACPI tables and faults. Everything shown comes from the report;
// powers are in watts throughout, and the colours pair blue with orange so
// that no reading depends on telling red from green.
#include "tools/fwsim/html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/fwsim/html_parts.h"

namespace fwsim {

namespace html {

// Covers element text and double-quoted attributes. An apostrophe passes unchanged, so attributes
// that hold escaped text have to use double quotes. Going character by character means the
// ampersand of an inserted entity is not escaped again within the same call.
std::string Escape(const std::string& Text) {
  std::string S;
  for (char C : Text) switch (C) {
      case '&':
        S += "&amp;";
        break;
      case '<':
        S += "&lt;";
        break;
      case '>':
        S += "&gt;";
        break;
      case '"':
        S += "&quot;";
        break;
      default:
        S += C;
    }
  return S;
}

// Whole values take the first branch and print as they are. The rest print with three decimals and
// then lose trailing zeros: 2.5 becomes 2.500 and then 2.5.
std::string Number(double Value) {
  // Below 1e15 a double still holds whole numbers exactly. Infinity and NaN fail the first test
  // and go on to the general format.
  if (std::isfinite(Value) && Value == std::floor(Value) && std::fabs(Value) < 1e15) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.0f", Value);
    return Text;
  }
  char Text[48];
  std::snprintf(Text, sizeof Text, "%.3f", Value);
  // Zeros go first and a bare decimal point after them: 0.0001 prints as 0.000, shrinks to "0."
  // and ends as 0. The size test keeps at least one character.
  std::string S = Text;
  while (S.size() > 1 && S.back() == '0') S.pop_back();
  if (S.back() == '.') S.pop_back();
  return S;
}

// Follows object keys only; array elements cannot be reached this way. The result refers into J,
// which must outlive it. A missing step returns one static null that lives as long as the program,
// so callers can nest calls, compare and loop without checking each level.
const Json& At(const Json& J, std::initializer_list<const char*> Path) {
  static const Json Null;
  const Json* Node = &J;
  for (const char* Key : Path) {
    // Both tests come before the index because, on a const object, indexing with a key that is
    // absent is not allowed.
    if (!Node->is_object() || !Node->contains(Key)) return Null;
    Node = &(*Node)[Key];
  }
  return *Node;
}

// The result is ready for HTML: strings and the dumps of arrays or objects are escaped here, so
// callers can insert it directly. Numbers take the format of Number, and booleans become yes or
// no.
std::string Show(const Json& Value) {
  if (Value.is_null()) return "—";
  if (Value.is_string()) return Escape(Value.get<std::string>());
  if (Value.is_boolean()) return Value.get<bool>() ? "yes" : "no";
  if (Value.is_number()) return Number(Value.get<double>());
  return Escape(Value.dump());
}

// Needs the 0x prefix and at least one more character. Since 0 stands for a real zero as well as
// for anything unusable, a caller that has to tell them apart must look at the value itself.
uint64_t HexValue(const Json& Value) {
  if (!Value.is_string()) return 0;
  const std::string S = Value.get<std::string>();
  if (S.size() < 3 || S[0] != '0' || (S[1] != 'x' && S[1] != 'X')) return 0;
  // stoull throws if it finds no hex digit or if the number exceeds 64 bits; both cases end as 0.
  // It stops at the first character that is not a hex digit, so "0x1Fz" reads as 0x1F.
  try {
    return std::stoull(S.substr(2), nullptr, 16);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace html

namespace {

using html::At;
using html::Escape;
using html::Show;

// The class names here must match those written by the functions below and by html_charts.cpp; a
// renamed class loses its look without an error. Order matters as well: the backup.mismatch rule
// follows backup.programmed with equal specificity, so a block that was programmed and still
// differs is filled as a mismatch.
constexpr const char* kStyle = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",sans-serif;margin:0;color:#1d232b;background:#f4f5f7}
header{background:#1d2b3a;color:#fff;padding:18px 28px}
header h1{margin:0 0 4px;font-size:22px}
header p{margin:2px 0;color:#c8d3df}
header nav a{color:#56b4e9;margin-right:14px}
main{padding:8px 28px 40px;max-width:1100px}
section.boot,section.overview{background:#fff;border:1px solid #d8dde3;border-radius:6px;padding:6px 20px 18px;margin:18px 0}
h2{font-size:19px;border-bottom:2px solid #1d2b3a;padding-bottom:4px}
h3{font-size:16px;margin:22px 0 6px;color:#1d2b3a}
table{border-collapse:collapse;margin:6px 0 10px;font-size:13px}
th,td{border:1px solid #d8dde3;padding:3px 8px;text-align:left;vertical-align:top}
th{background:#eef1f4}
td.num{text-align:right;font-variant-numeric:tabular-nums}
td.hex,.hex{font-family:ui-monospace,"DejaVu Sans Mono",monospace}
tr.differs td{background:#fdebd9}
td.mark{font-weight:bold}
tr.differs td.mark{color:#a33f00}
tr.same td.mark{color:#005a8c}
.bad{color:#a33f00;font-weight:bold}
.good{color:#005a8c}
.note{color:#5a6570;font-size:13px}
ul.faults li{color:#a33f00}
svg.chart{display:block;margin:8px 0;font-size:11px;background:#fbfcfd;border:1px solid #e3e7eb}
svg .grid{stroke:#e3e7eb}
svg .axis{stroke:#5a6570}
svg .tick,svg .axis-label{fill:#5a6570}
svg .pstate-line{fill:none;stroke:#2f6db5;stroke-width:2}
svg .pstate-point{fill:#2f6db5;stroke:#fff;stroke-width:1}
svg .pstate-point.turbo{fill:#d55e00}
svg .turbo-label{fill:#d55e00;font-weight:bold}
svg .ctdp-level{stroke:#cc79a7;stroke-dasharray:5 3}
svg .ctdp-label{fill:#cc79a7}
svg .ppc-limit{stroke:#a33f00;stroke-width:2}
svg .ppc-label{fill:#a33f00;font-weight:bold}
svg .ppc-excluded{fill:#a33f00;opacity:.07}
svg .power-bar{fill:#2f6db5}
svg .power-bar.pl2{fill:#5b8fd0}
svg .power-bar.pl3{fill:#8fb3e3}
svg .power-bar.ctdp-pl1,svg .power-bar.ctdp-pl2{fill:#cc79a7;opacity:.75}
svg .power-bar.off{fill:#c4cad1}
svg .cstate-bar{fill:#005a8c}
svg .flash-block{fill:#eef1f4;stroke:#d8dde3}
svg .flash-block.primary{fill:#56b4e9}
svg .flash-block.backup{fill:#e8dfc4}
svg .flash-block.backup.programmed{fill:#009e73}
svg .flash-block.backup.mismatch{fill:#f0e442;stroke:#a33f00;stroke-width:2}
svg .programmed-dot{fill:#fff}
svg .marker{fill:#1d232b}
svg .protected-hatch{stroke:#1d232b;stroke-width:1;opacity:.7}
svg .failed-cross{stroke:#1d232b;stroke-width:2.5}
svg .flash-block.failed{stroke:#1d232b;stroke-width:2}
svg .region-label{font-size:10px;font-weight:bold;fill:#1d232b}
.legend span{display:inline-block;margin-right:14px;font-size:12px}
div.verdict{border:2px solid #0072b2;border-radius:6px;padding:4px 14px;margin:10px 0}
div.verdict.failed{border-color:#d55e00;background:#fff4ec}
p.verdict-line{font-weight:bold;font-size:16px;margin:6px 0}
div.verdict.failed p.verdict-line,li.item-failed{color:#a33f00}
li.item-ok{color:#005a8c}
ul.verdict-warnings li{color:#6b4e00}
span.what-if{background:#e69f00;color:#1d232b;border-radius:4px;padding:1px 8px;font-size:14px}
p.provenance{font-size:12px}
p.provenance code{color:#fff}
td.outcome-failed{color:#a33f00;font-weight:bold}
td.outcome-ok{color:#005a8c}
.legend i.band{background:#a33f00;opacity:.25}
.legend i.line{height:0;border:0;border-top:2px solid}
.legend i{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:-2px;border:1px solid #aab3bd}
)";

// Cells have to be complete td elements, as Td makes them; they are joined as they stand. An empty
// Class leaves the attribute out.
std::string Row(std::initializer_list<std::string> Cells, const std::string& Class = "") {
  std::string S = "<tr" + (Class.empty() ? "" : " class=\"" + Class + "\"") + ">";
  for (const std::string& C : Cells) S += C;
  return S + "</tr>";
}
// Html is inserted without escaping, so that cells can hold markup. Text from the report must have
// gone through Show or Escape before it gets here.
std::string Td(const std::string& Html, const std::string& Class = "") {
  return "<td" + (Class.empty() ? "" : " class=\"" + Class + "\"") + ">" + Html + "</td>";
}
// Names are inserted without escaping and have to be plain literals. Nothing checks that the rows
// that follow have as many cells, so a new column needs a change in both places.
std::string Head(std::initializer_list<const char*> Names) {
  std::string S = "<tr>";
  for (const char* N : Names) S += std::string("<th>") + N + "</th>";
  return S + "</tr>";
}

// If the report has no driver list, At returns null, the loop body does not run and the table
// shows only its heading.
std::string Drivers(const Json& Boot) {
  std::string S = "<table class=\"drivers\">" + Head({"driver", "dispatched", "entry status"});
  for (const Json& D : At(Boot, {"drivers"}))
    S += Row({Td(Show(At(D, {"name"}))), Td(Show(At(D, {"dispatched"}))), Td(Show(At(D, {"entry_status"})), "hex")});
  return S + "</table>";
}

// Puts a summary, the chart, its legend and a table of the entries under one heading. The turbo
// and _PPC tests below repeat those in PStateChart; change them together or chart and table will
// disagree.
std::string PStates(const Json& C) {
  std::string S = "<h3 id=\"pstates\">P-states</h3>";
  const Json& Table = At(C, {"pstates", "PStateTable"});
  if (!Table.is_object() || !At(Table, {"Entries"}).is_array() || At(Table, {"Entries"}).empty())
    return S + "<p class=\"note\">No P-state table (P-state control is off).</p>";
  const Json& MaxNonTurbo = At(C, {"processor_globals", "MaxNonTurboRatio"});
  const Json& Ppc = At(C, {"config_tdp", "PStateLimitIndex"});
  const Json& Levels = At(C, {"config_tdp", "levels"});
  S += "<p class=\"note\">" + Show(At(Table, {"Count"})) + " entries, signature " + Show(At(Table, {"Signature"})) +
       ", maximum ratio " + Show(At(Table, {"MaxRatio"})) + "; turbo above ratio " + Show(MaxNonTurbo) +
       "; the OS may use P-states from <b>_PPC " + Show(Ppc) + "</b> down.</p>";
  S += html::PStateChart(C);
  // The chart itself is styled by class, but the legend's colours are written inline and repeat
  // those of kStyle, so both have to change together.
  S += "<div class=\"legend pstate-legend\"><span><i style=\"background:#2f6db5\"></i>P-state</span>"
       "<span><i style=\"background:#d55e00\"></i>turbo P-state (ratio above the maximum non-turbo)</span>"
       "<span><i class=\"line\" style=\"border-color:#a33f00\"></i>_PPC limit: the fastest P-state the OS may use</span>"
       "<span><i class=\"band\"></i>shaded band: P-states above the _PPC limit</span>"
       "<span><i class=\"line\" style=\"border-color:#cc79a7;border-top-style:dashed\"></i>Config TDP level ratio</span></div>";
  S += "<table class=\"pstate-table\">" + Head({"P-state", "ratio", "MHz", "power (W)", "notes"});
  for (const Json& E : At(Table, {"Entries"})) {
    std::string Notes;
    // Strictly greater, so with a maximum non-turbo ratio of 24 an entry at 24 gets no note and
    // one at 25 does.
    if (MaxNonTurbo.is_number() && E.value("Ratio", 0) > MaxNonTurbo.get<int>()) Notes += "turbo ";
    if (Ppc.is_number() && E.value("Index", -1) == Ppc.get<int>()) Notes += "_PPC limit ";
    // The defaults differ, -1 for the level and -2 for the entry, so that two missing indexes do
    // not count as a match. Several levels may point at the same entry, and each adds its own
    // note.
    if (Levels.is_array())
      for (size_t I = 0; I < Levels.size(); ++I)
        if (Levels[I].value("PStateIndex", -1) == E.value("Index", -2))
          Notes += "Config TDP " + std::to_string(I) + " (ratio " + Show(At(Levels[I], {"ratio"})) + ") ";
    // Power is converted from milliwatts, so 15000 shows as 15. The row's class is found by
    // searching Notes for the word turbo, so no other note may contain that word.
    S += Row({Td(Show(At(E, {"Index"})), "num"), Td(Show(At(E, {"Ratio"})), "num"), Td(Show(At(E, {"MHz"})), "num"),
              Td(At(E, {"Power"}).is_number() ? html::Number(E["Power"].get<double>() / 1000) : "—", "num"),
              Td(Escape(Notes))},
             Notes.find("turbo") != std::string::npos ? "turbo" : "");
  }
  return S + "</table>";
}

// The turbo ratio limit for each count of active cores, as MSR 0x1AD ended.
std::string TurboRatioLimits(const Json& C) {
  // The final values decide whether the section appears and how many rows it has; the policy's
  // list is only set beside them.
  const Json& T = At(C, {"pstates", "turbo_ratio_limits"});
  const Json& Final = At(T, {"final"});
  if (!Final.is_array() || Final.empty()) return "";
  const Json& Asked = At(C, {"policy_after", "TurboRatioLimits"});
  std::string S = "<h3 id=\"turbo-limits\">Turbo ratio limits</h3><table class=\"turbo-limits\">" +
                  Head({"active cores", "ratio limit", "MHz", "policy (after the driver)"});
  for (size_t K = 0; K < Final.size(); ++K) {
    // K counts from 0, so the first row is for one active core. A limit of 35 shows as 3500 MHz. A
    // limit that is not a number gives a dash there, and so does a policy list with fewer values
    // than the final one.
    bool Number = Final[K].is_number();
    S += Row({Td(std::to_string(K + 1), "num"), Td(Show(Final[K]), "num"),
              Td(Number ? html::Number(Final[K].get<double>() * 100) : "—", "num"),
              Td(Asked.is_array() && K < Asked.size() ? Show(Asked[K]) : "—", "num")});
  }
  S += "</table><p class=\"note\">";
  // The processor count is the length of the written list, and the value shown is that of its
  // first item only. An empty or missing list takes the other wording.
  const Json& Written = At(T, {"written"});
  if (Written.is_array() && !Written.empty())
    S += "Written to MSR 0x1AD on " + std::to_string(Written.size()) + " processor(s) as <span class=\"hex\">" +
         Show(At(Written[0], {"value"})) + "</span>";
  else
    S += "MSR 0x1AD not written; the values are the part's own";
  return S + "; MaxTurboRatio " + Show(At(C, {"pstates", "MaxTurboRatio"})) + ".</p>";
}

// The commands the driver sent to the power-control unit's mailbox, in order.
std::string PcuMailbox(const Json& C) {
  // Three outcomes: no list means no section, an empty list gives the heading with a note that
  // nothing was sent, and otherwise there is one row per command in list order.
  const Json& Commands = At(C, {"pstates", "pcu_mailbox_commands"});
  if (!Commands.is_array()) return "";
  std::string S = "<h3 id=\"pcu-mailbox\">PCU mailbox commands</h3>";
  if (Commands.empty()) return S + "<p class=\"note\">None sent.</p>";
  S += "<table class=\"pcu-mailbox\">" + Head({"#", "command", "data sent", "reply", "completion", "transport"});
  for (size_t I = 0; I < Commands.size(); ++I) {
    const Json& M = Commands[I];
    // Only a completion code of 0 counts as done. A missing code is not equal to 0, so it appears
    // as a dash in the bad style.
    bool Ok = At(M, {"completion"}) == 0;
    S += Row({Td(std::to_string(I), "num"), Td(Show(At(M, {"command"})), "hex"), Td(Show(At(M, {"data_sent"})), "hex"),
              Td(Show(At(M, {"data_reply"})), "hex"),
              Td(Ok ? "<span class=\"good\">0 (done)</span>" : "<span class=\"bad\">" + Show(At(M, {"completion"})) + "</span>"),
              Td(Show(At(M, {"transport"})), "num")});
  }
  return S + "</table>";
}

// The ratio each processor was left running at when the driver finished.
std::string BootRatio(const Json& C) {
  const Json& Ratios = At(C, {"boot_ratio"});
  if (!Ratios.is_array() || Ratios.empty()) return "";
  // Each ratio is compared with the first, which exists because empty lists have already returned.
  // A single processor therefore counts as all the same.
  bool Same = std::all_of(Ratios.begin(), Ratios.end(), [&](const Json& R) { return R == Ratios[0]; });
  std::string S = "<p class=\"boot-ratio\">Boot ratio: ";
  // Equal ratios are condensed into one phrase, for example 24 (2400 MHz) on all 4 processors. If
  // even one differs, each processor is listed with its own ratio, numbered from 0.
  if (Same) {
    S += "<b>" + Show(Ratios[0]) + "</b>" +
         (Ratios[0].is_number() ? " (" + html::Number(Ratios[0].get<double>() * 100) + " MHz)" : std::string()) +
         " on all " + std::to_string(Ratios.size()) + " processors";
  } else {
    for (size_t I = 0; I < Ratios.size(); ++I)
      S += (I ? ", " : "") + std::string("processor ") + std::to_string(I) + " <b>" + Show(Ratios[I]) + "</b>";
  }
  return S + ".</p>";
}

// Shows the chart and then the same limits as a table. PL1 and PL2 print the same raw value
// because both are fields of MSR_PKG_POWER_LIMIT.
std::string PowerLimits(const Json& C) {
  const Json& P = At(C, {"power_limits"});
  if (!P.is_object()) return "";
  std::string S = "<h3 id=\"power\">Power limits</h3>" + html::PowerLimitChart(C);
  S += "<table class=\"power-table\">" + Head({"limit", "watts", "enabled", "time window (s)", "register"});
  S += Row({Td("PL1"), Td(Show(At(P, {"PL1", "watts"})), "num"), Td(Show(At(P, {"PL1", "enabled"}))),
            Td(Show(At(P, {"PL1", "time_window_seconds"})), "num"), Td(Show(At(P, {"MSR_PKG_POWER_LIMIT"})), "hex")});
  S += Row({Td("PL2"), Td(Show(At(P, {"PL2", "watts"})), "num"), Td(Show(At(P, {"PL2", "enabled"}))), Td("—"),
            Td(Show(At(P, {"MSR_PKG_POWER_LIMIT"})), "hex")});
  S += Row({Td("PL3"), Td(Show(At(P, {"PL3", "watts"})), "num"), Td(Show(At(P, {"PL3", "enabled"}))),
            Td(Show(At(P, {"PL3", "time_window_seconds"})), "num"), Td("MSR 0x615")});
  // A level takes one row here but two bars in the chart: its watts cell holds PL1 and PL2
  // separated by a slash, and its time cell holds the PL1 window.
  const Json& Levels = At(C, {"config_tdp", "levels"});
  if (Levels.is_array())
    for (size_t I = 0; I < Levels.size(); ++I)
      S += Row({Td("Config TDP " + std::to_string(I) + " (ratio " + Show(At(Levels[I], {"ratio"})) + ")"),
                Td(Show(At(Levels[I], {"PL1_watts"})) + " / " + Show(At(Levels[I], {"PL2_watts"})), "num"), Td("—"),
                Td(Show(At(Levels[I], {"PL1_time_seconds"})), "num"), Td("PmNvsArea")});
  // boot_level and selected_level are printed next to each other as reported; nothing here checks
  // that they agree.
  S += "</table><p class=\"note\">Config TDP: " + Show(At(C, {"config_tdp", "level_count"})) +
       " level(s), boot level " + Show(At(C, {"config_tdp", "boot_level"})) + ", selected in the register " +
       Show(At(C, {"config_tdp", "selected_level"})) + ", turbo activation ratio " +
       Show(At(C, {"config_tdp", "turbo_activation_ratio"})) + ".</p>";
  return S;
}

// Nothing is shown without a cstates object. With one, the chart, the table and the closing note
// are all written, and missing values in them appear as dashes.
std::string CStates(const Json& C) {
  const Json& Cs = At(C, {"cstates"});
  if (!Cs.is_object()) return "";
  std::string S = "<h3 id=\"cstates\">C-states</h3>" + html::CStateChart(C);
  S += "<table class=\"cstate-table\">" + Head({"state", "MWAIT hint", "latency (µs)"});
  const Json& Latency = At(Cs, {"latency_us"});
  // The states in latency_us decide the rows: a hint without a latency is not listed, and a
  // latency without a hint gets a dash. At takes C strings, and the one passed here is only needed
  // for the length of the call.
  if (Latency.is_object())
    for (auto It = Latency.begin(); It != Latency.end(); ++It)
      S +=
          Row({Td(Escape(It.key())), Td(Show(At(Cs, {"mwait_hints", It.key().c_str()})), "hex"), Td(Show(*It), "num")});
  S += "</table>";
  // package_cstate_limit is a list; only its first value is printed, and the text names it as
  // processor 0. The emptiness test has to come before the index.
  const Json& Limits = At(Cs, {"package_cstate_limit"});
  S += "<p class=\"note\">Package C-state limit " + (Limits.is_array() && !Limits.empty() ? Show(Limits[0]) : "—") +
       " (processor 0), C1E " + Show(At(Cs, {"C1E"})) + ", I/O capture base " + Show(At(Cs, {"io_capture_base"})) +
       ", C-state range " + Show(At(Cs, {"cstate_range"})) + ", deep C-state I/O address " +
       Show(At(Cs, {"deep_io_address"})) + ".</p>";
  return S;
}

// Sets each lock bit's final state beside what the policy asked for. A bit is either a single flag
// or a list with one flag per processor, and both forms are reduced to AllSet and AnySet, so one
// comparison serves them.
std::string Locks(const Json& C) {
  const Json& Locks = At(C, {"locks"});
  if (!Locks.is_object()) return "";
  const Json& Asked = At(C, {"locks_requested"});
  std::string S = "<h3 id=\"locks\">Lock posture</h3><table class=\"locks\">" +
                  Head({"lock bit", "policy asked", "register ended", ""});
  unsigned Differ = 0;
  for (auto It = Locks.begin(); It != Locks.end(); ++It) {
    std::string Ended;
    bool AllSet = true, AnySet = false;
    if (It->is_array()) {
      unsigned Set = 0;
      // Adds 1 for each element that is the boolean true; null or a number does not count as set.
      for (const Json& V : *It) Set += V == true;
      AllSet = Set == It->size();
      AnySet = Set > 0;
      Ended = AllSet   ? "set on all " + std::to_string(It->size()) + " processors"
              : AnySet ? "set on " + std::to_string(Set) + " of " + std::to_string(It->size()) + " processors"
                       : "clear on all " + std::to_string(It->size()) + " processors";
    } else {
      // A single flag has no middle state, so both summaries get the same value.
      AllSet = AnySet = *It == true;
      Ended = AllSet ? "set" : "clear";
    }
    std::string AskedText = "—", Mark, Class;
    // A bit the policy does not mention keeps the dash and an empty mark and class, and does not
    // add to the count of differences.
    if (Asked.is_object() && Asked.contains(It.key())) {
      bool Want = Asked[It.key()] == true;
      AskedText = Want ? "set" : "clear";
      // Asked to be set, the bit must be set on every processor; asked to be clear, it must be set
      // on none. Set on 2 of 4 processors therefore differs from either request.
      bool Same = Want ? AllSet : !AnySet;
      Mark = Same ? "✓ as asked" : "✗ differs";
      Class = Same ? "same" : "differs";
      Differ += !Same;
    }
    S += Row({Td(Escape(It.key()), "hex"), Td(AskedText), Td(Ended), Td(Mark, "mark")}, Class);
  }
  S += "</table>";
  if (Differ) S += "<p class=\"bad\">" + std::to_string(Differ) + " lock bit(s) ended differently from the policy.</p>";
  return S;
}

// What the mirror decided for a region, with the address where it failed.
std::string RegionStatus(const Json& R) {
  const Json& Status = At(R, {"status"});
  // The status has to be a string before get_ref may be called; asking for a string reference from
  // another type throws.
  if (!Status.is_string()) return Td("—");
  const std::string& Text = Status.get_ref<const std::string&>();
  // Failures are recognised by the word failed anywhere in the text, plus two exact names. Any
  // other status except verified gets the neutral style, so a new bad status must contain that
  // word or be added here.
  bool Bad = Text.find("failed") != std::string::npos || Text == "no-spi-protocol" || Text == "interrupted";
  std::string Where = At(R, {"failed_at"}).is_string() ? " at " + Show(At(R, {"failed_at"})) : "";
  return Td("<span class=\"" + std::string(Text == "verified" ? "good" : Bad ? "bad" : "note") + "\">" +
            Escape(Text) + Where + "</span>");
}

// Gives a sentence with a leading space, ready to follow the text in Flash. It is empty if there
// is no probe record or Init was called 0 times; a missing init_calls is not equal to 0, so the
// sentence is still written.
std::string Probe(const Json& P) {
  if (!P.is_object() || At(P, {"init_calls"}) == 0) return "";
  return " Probe: table " + Show(At(P, {"accepted_table"})) + " accepted by Init, part " + Show(At(P, {"part_id"})) +
         (At(P, {"part_accepted"}) == true ? ", BIOS start offset " + Show(At(P, {"bios_start_offset"}))
                                           : std::string(", <span class=\"bad\">not identified</span>")) +
         ".";
}

// The last byte of a region that starts at Start and spans Size.
std::string LastByte(const Json& Start, const Json& Size) {
  // A start of 0xFF800000 and a size of 0x400000 give 0xFFBFFFFF. Size 0, which is also what
  // HexValue returns for a missing size, would give the byte before the start, so it shows a dash.
  uint64_t S = html::HexValue(Start), N = html::HexValue(Size);
  return N == 0 ? "—" : sim::Hex(S + N - 1);
}

// The flash protection as a posture checker reads it, before and after the
// mirror, beside good practice; an unlocked bit nobody asked for is not good.
std::string FlashProtection(const Json& M) {
  // Builds two tables, one for single protection bits and one for the range registers, followed by
  // the mirror's side effects. The posture object carries the before_mirror, after_mirror and
  // good_practice branches that are read here.
  const Json& P = At(M, {"write_window", "posture"});
  if (!P.is_object()) return "";
  std::string S = "<h3 id=\"flash-protection\">Flash protection</h3><table class=\"flash-posture\">" +
                  Head({"protection", "before the mirror", "after the mirror", "good practice", ""});
  // Writes booleans as set or clear, where Show would say yes or no; other values go to Show
  // unchanged.
  auto Text = [](const Json& V) {
    return V.is_boolean() ? std::string(V == true ? "set" : "clear") : Show(V);
  };
  // Each name is used as the key in all three branches and as the text of the row, so it has to
  // match the report exactly.
  for (const char* Bit : {"bios_write_enable", "bios_lock_enable", "smm_bios_write_protect", "configuration_lockdown",
                          "block_protect"}) {
    const Json& After = At(P, {"after_mirror", Bit});
    const Json& Good = At(P, {"good_practice", Bit});
    // A string under good_practice is wording for the reader and not a value to compare with; the
    // reading then passes if it is a number other than 0. In the other case the reading after the
    // mirror has to equal the given value. The state before the mirror plays no part in the mark.
    bool Ok = Good.is_string() ? (After.is_number() && After != 0) : After == Good;
    S += Row({Td(Escape(Bit), "hex"), Td(Text(At(P, {"before_mirror", Bit}))), Td(Text(After)),
              Td(Good.is_string() ? Show(Good) : Text(Good)), Td(Ok ? "✓ good practice" : "✗ not good practice", "mark")},
             Ok ? "same" : "differs");
  }
  S += "</table><table class=\"protected-ranges\">" +
       Head({"range register", "before the mirror", "after the mirror"});
  // Describes one register: its raw value, then which accesses it blocks and the range from base
  // to limit, or (off) if neither protection is on. With both on the text reads
  // write/read-protects.
  auto Range = [](const Json& R) {
    if (!R.is_object()) return std::string("—");
    bool On = At(R, {"write_protect"}) == true || At(R, {"read_protect"}) == true;
    return "<span class=\"hex\">" + Show(At(R, {"value"})) + "</span>" +
           (On ? std::string(": ") + (At(R, {"write_protect"}) == true ? "write" : "") +
                     (At(R, {"write_protect"}) == true && At(R, {"read_protect"}) == true ? "/" : "") +
                     (At(R, {"read_protect"}) == true ? "read" : "") + "-protects <span class=\"hex\">" +
                     Show(At(R, {"base"})) + "-" + Show(At(R, {"limit"})) + "</span>"
               : std::string(" (off)"));
  };
  const Json& Before = At(P, {"before_mirror", "protected_ranges"});
  const Json& After = At(P, {"after_mirror", "protected_ranges"});
  // The two lists are paired by position, so both must hold the registers in the same order; the
  // name comes from the list after the mirror. A row is marked only if the earlier entry exists
  // and any part of it changed.
  for (size_t I = 0; After.is_array() && I < After.size(); ++I)
    S += Row({Td(Show(At(After[I], {"register"})), "hex"),
              Td(Before.is_array() && I < Before.size() ? Range(Before[I]) : "—"), Td(Range(After[I]))},
             Before.is_array() && I < Before.size() && Before[I] != After[I] ? "differs" : "");
  S += "</table>";
  const Json& Effects = At(M, {"side_effects"});
  if (Effects.is_array() && !Effects.empty()) {
    S += "<ul class=\"side-effects verdict-warnings\">";
    for (const Json& E : Effects) S += "<li>&#9888; the mirror's side effect: " + Show(E) + "</li>";
    S += "</ul>";
  }
  return S;
}

// Goes from the summary to the legend, the block map, the region table, markers and write path,
// messages, and last the protection tables. Only a missing flashmirror object leaves the whole
// section out.
std::string Flash(const Json& M) {
  if (!M.is_object()) return "";
  std::string S = "<h3 id=\"flash\">Flash</h3>";
  // The reset and power-cut clauses appear only for flags that are true; a missing flag adds
  // nothing.
  S += "<p class=\"note\">ProcessBackupRequest " + Show(At(M, {"process_status"})) + ", FinishBackupRequest " +
       Show(At(M, {"finish_status"})) + (At(M, {"reset"}) == true ? "; the boot ended in a reset" : "") +
       (At(M, {"power_cut"}) == true ? "; <span class=\"bad\">the power was cut</span>" : "") + ". Part " +
       Show(At(M, {"part", "size"})) + " bytes mapped at " + Show(At(M, {"part", "window_base"})) + "." +
       Probe(At(M, {"probe"})) + "</p>";
  // These inline colours repeat what kStyle gives the flash-block classes in the map, so a colour
  // changed in one place must be changed in the other.
  S += "<div class=\"legend\"><span><i style=\"background:#56b4e9\"></i>primary region</span>"
       "<span><i style=\"background:#e8dfc4\"></i>backup, not programmed this boot</span>"
       "<span><i style=\"background:#009e73\"></i>backup, programmed</span>"
       "<span><i style=\"background:#f0e442\"></i>backup differs from primary</span>"
       "<span><i style=\"background:#1d232b\"></i>marker byte (the triangle in a block's corner)</span>"
       "<span>&#10007; the block where a region's mirror failed</span>"
       "<span><i style=\"background:repeating-linear-gradient(45deg,#fff 0 2px,#1d232b 2px 3px)\"></i>"
       "write-protected by a range register after the mirror</span>"
       "<span>P0 to P3, B0 to B3: where each region's primary and backup begin</span></div>";
  S += "<p class=\"note flash-map-scale\">Each square is one 64 KiB block; 16 blocks (1 MiB) to a row, addresses as the "
       "CPU sees the part below 4 GiB.</p>";
  S += html::FlashMap(M);
  S += "<table class=\"flash-regions\">" +
       Head({"region", "primary", "backup", "size", "blocks programmed", "programs", "backup matches primary",
             "mirror status", "primary ends", "backup ends"});
  const Json& Regions = At(M, {"regions"});
  if (Regions.is_array())
    for (size_t I = 0; I < Regions.size(); ++I) {
      const Json& R = Regions[I];
      // Only an explicit true counts as a match; a missing flag shows as no.
      bool Ok = At(R, {"backup_matches_primary"}) == true;
      S += Row({Td(std::to_string(I), "num"), Td(Show(At(R, {"source"})), "hex"),
                Td(Show(At(R, {"destination"})), "hex"), Td(Show(At(R, {"size"})), "hex"),
                Td(Show(At(R, {"blocks_programmed"})), "num"), Td(Show(At(R, {"block_programs"})), "num"),
                Td(Ok ? "<span class=\"good\">yes</span>" : "<span class=\"bad\">no</span>"), RegionStatus(R),
                Td(LastByte(At(R, {"source"}), At(R, {"size"})), "hex"),
                Td(LastByte(At(R, {"destination"}), At(R, {"size"})), "hex")});
    }
  S += "</table><p class=\"note\">Markers:";
  const Json& Markers = At(M, {"markers"});
  if (Markers.is_object())
    for (auto It = Markers.begin(); It != Markers.end(); ++It) S += " " + Escape(It.key()) + " = " + Show(*It) + ";";
  const Json& W = At(M, {"write_window"});
  // closed is looked at only after opened is known to be true. A path that was opened and not
  // reported closed is called out in the bad style, while a missing opened flag reads as not
  // opened.
  S += " write path " +
       std::string(At(W, {"opened"}) != true   ? "not opened"
                   : At(W, {"closed"}) == true ? "closed again"
                                               : "<span class=\"bad\">LEFT OPEN</span>") +
       " (flash MTRR " + Show(At(W, {"flash_mtrr"})) + ").</p>";
  // Each message becomes its own paragraph, escaped by Show. Without a message list the loop body
  // does not run.
  for (const Json& Message : At(M, {"messages"})) S += "<p>Message: “" + Show(Message) + "”</p>";
  return S + FlashProtection(M);
}

// A missing script and an empty one read the same. The replay result below is independent of the
// entries and is printed whenever the report holds one.
std::string BootScript(const Json& Boot) {
  std::string S = "<h3 id=\"boot-script\">S3 boot script</h3>";
  const Json& Entries = At(Boot, {"boot_script"});
  if (!Entries.is_array() || Entries.empty())
    S += "<p class=\"note\">No entries.</p>";
  else {
    S += "<table class=\"boot-script\">" +
         Head({"#", "table", "opcode", "width", "address", "values or poll", "recorder"});
    for (size_t I = 0; I < Entries.size(); ++I) {
      const Json& E = Entries[I];
      std::string What;
      // A poll is shown as its end condition, from mask and wanted value, followed by the number
      // of polls times the delay of each. Other opcodes list their values separated by commas, and
      // an entry without a list leaves the cell empty.
      if (E.value("opcode", "") == "mem_poll")
        What = "until (value &amp; " + Show(At(E, {"mask"})) + ") = " + Show(At(E, {"value"})) + ", " +
               Show(At(E, {"polls"})) + " × " + Show(At(E, {"microseconds"})) + " µs";
      else if (At(E, {"values"}).is_array())
        for (const Json& V : At(E, {"values"})) What += (What.empty() ? "" : ", ") + Show(V);
      S += Row({Td(std::to_string(I), "num"), Td(Show(At(E, {"table"})), "num"), Td(Show(At(E, {"opcode"}))),
                Td(Show(At(E, {"width_bits"})), "num"), Td(Show(At(E, {"address"})), "hex"), Td(What, "hex"),
                Td(Show(At(E, {"recorder"})))});
    }
    S += "</table>";
  }
  const Json& R = At(Boot, {"s3_replay"});
  if (R.is_object()) {
    // Both the style and the wording depend on ok being true; any other value, or none, is
    // reported as mismatches.
    S += "<p class=\"" + std::string(At(R, {"ok"}) == true ? "good" : "bad") +
         "\">S3 replay: " + Show(At(R, {"entries"})) + " entries replayed, " + Show(At(R, {"compared"})) +
         " registers compared, " + (At(R, {"ok"}) == true ? "all as before sleep" : "MISMATCHES") + ".</p>";
    // The individual mismatches are listed only if the report recorded some, so no empty list is
    // written.
    if (At(R, {"mismatches"}).is_array() && !At(R, {"mismatches"}).empty()) {
      S += "<ul class=\"faults\">";
      for (const Json& M : At(R, {"mismatches"})) S += "<li>" + Show(M) + "</li>";
      S += "</ul>";
    }
  }
  return S;
}

// AmlPrefix has to be the one HtmlPage::Finish puts before the names of the files it copies, or
// the links lead nowhere. With the prefix page- and the aml_file boot1-SSDT.aml, the link is
// page-boot1-SSDT.aml.
std::string AcpiTables(const Json& Boot, const std::string& AmlPrefix) {
  const Json& Tables = At(Boot, {"acpi_tables"});
  if (!Tables.is_array()) return "";
  std::string S = "<h3 id=\"acpi\">ACPI tables</h3><table class=\"acpi-tables\">" +
                  Head({"signature", "OEM table ID", "length (bytes)", "checksum", "checksum valid", "origin", "file"});
  for (const Json& T : Tables) {
    // Starting value for a table without a file. If there is a file, the link replaces this text,
    // and the row's class still shows that the table was replaced.
    std::string File = At(T, {"replaced"}) == true ? "replaced" : "—";
    if (At(T, {"aml_file"}).is_string()) {
      // Escaped once here, because the name serves both as the link's target and as its text.
      std::string Name = Escape(AmlPrefix + At(T, {"aml_file"}).get<std::string>());
      File = "<a class=\"aml\" href=\"" + Name + "\">" + Name + "</a>";
    }
    // A missing result counts as not valid.
    bool Valid = At(T, {"checksum_valid"}) == true;
    S += Row({Td(Show(At(T, {"signature"})), "hex"), Td(Show(At(T, {"oem_table_id"})), "hex"),
              Td(Show(At(T, {"length"})), "num"), Td(Show(At(T, {"checksum"})), "hex"),
              Td(Valid ? "<span class=\"good\">yes</span>" : "<span class=\"bad\">NO</span>"),
              Td(Show(At(T, {"origin"}))), Td(File)},
             At(T, {"replaced"}) == true ? "replaced" : "");
  }
  return S + "</table>";
}

// Keeps its heading in every case, so a boot without faults says so outright. A missing list reads
// the same as an empty one.
std::string Faults(const Json& Boot) {
  const Json& F = At(Boot, {"faults"});
  std::string S = "<h3 id=\"faults\">Faults</h3>";
  if (!F.is_array() || F.empty()) return S + "<p class=\"good no-faults\">No faults.</p>";
  S += "<ul class=\"faults\">";
  for (const Json& Item : F) S += "<li>" + Show(Item) + "</li>";
  return S + "</ul>";
}

// Without a coretune record the section is left out. Otherwise the summary comes first and the
// subsections follow in a fixed order.
std::string CoreTune(const Json& C) {
  if (!C.is_object()) return "";
  std::string S = "<h3 id=\"coretune\">CoreTuneDxe</h3>";
  if (At(C, {"dispatched"}) != true) return S + "<p class=\"note\">Not dispatched (no PmPolicyProtocol).</p>";
  std::string Flags;
  // The report holds both the raw flag value and a list of the flags that are set. The list is
  // joined with commas here and replaced by the word none below if it is empty.
  for (const Json& F : At(C, {"PmFeatureFlags", "set"})) Flags += (Flags.empty() ? "" : ", ") + Show(F);
  const Json& G = At(C, {"processor_globals"});
  S += "<p>Entry status <span class=\"hex\">" + Show(At(C, {"entry_status"})) +
       "</span>; CpuSignature <span class=\"hex\">" + Show(At(C, {"CpuSignature"})) +
       "</span>; PmFeatureFlags <span class=\"hex\">" + Show(At(C, {"PmFeatureFlags", "value"})) +
       "</span>: " + (Flags.empty() ? "none" : Flags) + ".</p>";
  if (G.is_object())
    S += "<p class=\"note\">Ratios: maximum non-turbo " + Show(At(G, {"MaxNonTurboRatio"})) + ", minimum " +
         Show(At(G, {"MinRatio"})) + ", maximum turbo " + Show(At(G, {"MaxTurboRatio"})) + "; package TDP " +
         Show(At(G, {"PackageTdpWatts"})) + " W.</p>";
  // Each of these returns an empty string if its part of the report is missing, except PStates,
  // which keeps its heading and says that there is no table. They can therefore be joined without
  // any checks.
  S += BootRatio(C) + PStates(C) + TurboRatioLimits(C) + PowerLimits(C) + PcuMailbox(C) + CStates(C) + Locks(C);
  const Json& T = At(C, {"temperatures"});
  if (T.is_object())
    S += "<p class=\"note\">Temperature target " + Show(At(T, {"target"})) + " °C, offset " + Show(At(T, {"offset"})) +
         ".</p>";
  return S;
}

// The video table the graphics policy handed over, and what later callers got.
std::string VideoTable(const Json& V) {
  if (!V.is_object()) return "";
  std::string S = "<h3 id=\"videotable\">VideoTableDxe</h3>";
  // A driver that was not dispatched has nothing further to show. The reason in brackets is added
  // only if GopPolicyProtocol is null or missing.
  if (At(V, {"dispatched"}) != true)
    return S + "<p class=\"note video-table-outcome\">Not dispatched" +
           (At(V, {"GopPolicyProtocol"}).is_null() ? std::string(" (no GopPolicyProtocol published)") : "") + ".</p>";
  // This one flag selects both the style and the wording, so the size, address and volume are
  // printed only for a table that was handed over.
  bool Written = At(V, {"written"}) == true;
  S += "<p class=\"video-table-outcome " + std::string(Written ? "good" : "bad") + "\">" +
       (Written ? "Video table handed over: " + Show(At(V, {"VbtSize"})) + " bytes at <span class=\"hex\">" +
                      Show(At(V, {"VbtAddress"})) + "</span> from firmware volume " + Show(At(V, {"volume"}))
                : std::string("No video table handed over")) +
       ".</p><p class=\"note\">Entry status <span class=\"hex\">" + Show(At(V, {"entry_status"})) +
       "</span>; GopPolicyProtocol revision " + Show(At(V, {"GopPolicyProtocol", "Revision"})) +
       "; system-agent policy " + (At(V, {"system_agent_policy"}) == true ? "present" : "absent") +
       (At(V, {"first_bytes"}).is_string() ? "; first bytes <span class=\"hex\">" + Show(At(V, {"first_bytes"})) + "</span>"
                                          : std::string()) +
       ".</p>";
  S += "<table class=\"video-table\">" + Head({"call", "status", "result"});
  // Start-up reads come first, one row each, then the two later calls. Each later call has a row
  // only if the report holds a record of it.
  for (const Json& Read : At(V, {"start_up_reads"}))
    S += Row({Td("start-up read of volume " + Show(At(Read, {"volume"}))), Td(Show(At(Read, {"status"})), "hex"), Td("")});
  const Json& Lid = At(V, {"later_calls", "GetLidState"});
  if (Lid.is_object())
    S += Row({Td("GetLidState"), Td(Show(At(Lid, {"status"})), "hex"),
              Td(At(Lid, {"wrote"}) == true ? "wrote the lid state" : "wrote nothing")});
  const Json& Get = At(V, {"later_calls", "GetVideoTable"});
  if (Get.is_object()) {
    // Stays empty if the call reported no size. same_contents has three states: true, false, and
    // not a boolean; the last adds nothing, so a comparison that was not made is not shown as a
    // difference.
    std::string Result;
    if (At(Get, {"VbtSize"}).is_number())
      Result = Show(At(Get, {"VbtSize"})) + " bytes at <span class=\"hex\">" + Show(At(Get, {"VbtAddress"})) + "</span>" +
               (At(Get, {"new_buffer"}) == true ? ", a new buffer" : "") +
               (At(Get, {"same_contents"}).is_boolean()
                    ? At(Get, {"same_contents"}) == true ? ", the same contents" : ", <span class=\"bad\">different contents</span>"
                    : std::string());
    S += Row({Td("GetVideoTable"), Td(Show(At(Get, {"status"})), "hex"), Td(Result)});
  }
  return S + "</table>";
}

// The boot's verdict as its banner: each item passed or failed, then the warnings.
std::string VerdictBanner(const Json& V) {
  if (!V.is_object()) return "";
  // The overall result is taken from the report and not worked out from the items, so the banner
  // repeats what the report decided.
  bool Ok = At(V, {"ok"}) == true;
  std::string S = "<div class=\"verdict " + std::string(Ok ? "passed" : "failed") + "\"><p class=\"verdict-line\">" +
                  (Ok ? "&#10003; Verdict: OK" : "&#10007; Verdict: FAILED") + "</p><ul class=\"verdict-items\">";
  // Each item shows its result twice, as a class for the colour and as a tick or cross, so it can
  // be read without the colour.
  for (const Json& I : At(V, {"items"})) {
    bool Passed = At(I, {"ok"}) == true;
    S += "<li class=\"" + std::string(Passed ? "item-ok" : "item-failed") + "\">" + (Passed ? "&#10003; " : "&#10007; ") +
         "<b>" + Show(At(I, {"item"})) + "</b> " + Show(At(I, {"outcome"})) + ": " + Show(At(I, {"detail"})) + "</li>";
  }
  S += "</ul>";
  const Json& W = At(V, {"warnings"});
  if (W.is_array() && !W.empty()) {
    S += "<ul class=\"verdict-warnings\">";
    for (const Json& Item : W) S += "<li>&#9888; " + Show(At(Item, {"text"})) + "</li>";
    S += "</ul>";
  }
  return S + "</div>";
}

// Index counts from 0, but the id and the heading count from 1: Index 0 becomes boot-1, which is
// the target that the navigation in RenderHtmlReport links to.
std::string BootSection(const Json& Boot, size_t Index, const std::string& AmlPrefix) {
  std::string Id = "boot-" + std::to_string(Index + 1);
  std::string S = "<section class=\"boot\" id=\"" + Id + "\" data-boot=\"" + std::to_string(Index + 1) + "\">";
  const Json& F = At(Boot, {"faults"});
  // Zero if the list is missing; the heading then leaves out the fault count altogether.
  size_t FaultCount = F.is_array() ? F.size() : 0;
  S += "<h2>Boot " + std::to_string(Index + 1) +
       (FaultCount ? " <span class=\"bad\">(" + std::to_string(FaultCount) + " fault(s))</span>" : "") + "</h2>";
  S += VerdictBanner(At(Boot, {"verdict"})) + Drivers(Boot) + CoreTune(At(Boot, {"coretune"})) +
       VideoTable(At(Boot, {"videotable"})) + Flash(At(Boot, {"flashmirror"})) + BootScript(Boot) +
       AcpiTables(Boot, AmlPrefix) + Faults(Boot);
  return S + "</section>";
}

// The backup request as each boot found and left it.
std::string RequestHistory(const Json& Boots) {
  bool Any = false;
  // The table is worth showing if at least one boot has a flashmirror record; if none has, the
  // section is left out.
  for (const Json& B : Boots) Any = Any || At(B, {"flashmirror"}).is_object();
  if (!Any) return "";
  // An existing variable is reported as an object with its data; anything else is shown as absent.
  auto Variable = [](const Json& V) { return V.is_object() ? Show(At(V, {"data"})) : std::string("absent"); };
  std::string S =
      "<section class=\"overview\" id=\"request-history\"><h2>Backup request across boots</h2>"
      "<table class=\"request-history\">" +
      Head({"boot", "variable before", "CMOS 0x51 before", "ProcessBackupRequest", "FinishBackupRequest", "ended in",
            "blocks programmed", "variable after", "CMOS 0x51 after", "mirror outcome"});
  for (size_t I = 0; I < Boots.size(); ++I) {
    const Json& M = At(Boots[I], {"flashmirror"});
    // A boot without a record still gets a short row, so that the row numbers keep matching the
    // boots.
    if (!M.is_object()) {
      S += Row({Td(std::to_string(I + 1), "num"), Td("no caller ran", "note")});
      continue;
    }
    unsigned Programmed = 0;
    // Sums over the regions; a region without the count adds 0.
    for (const Json& R : At(M, {"regions"})) Programmed += R.value("blocks_programmed", 0u);
    // The power cut is tested first, so a boot that carries both flags is shown as a power cut.
    std::string Ended = At(M, {"power_cut"}) == true ? "power cut" : At(M, {"reset"}) == true ? "reset" : "normal end";
    // A pointer, because there may be no such item, in which case the cell is a dash. It refers
    // into the report, so it stays valid after the search loop. If several items are named mirror,
    // the last one is used.
    const Json* Outcome = nullptr;
    for (const Json& Item : At(Boots[I], {"verdict", "items"}))
      if (At(Item, {"item"}) == "mirror") Outcome = &Item;
    std::string OutcomeCell = Outcome == nullptr ? Td("—") :
        Td(Show(At(*Outcome, {"outcome"})) + ": " + Show(At(*Outcome, {"detail"})),
           At(*Outcome, {"ok"}) == true ? "outcome-ok" : "outcome-failed");
    S += Row({Td(std::to_string(I + 1), "num"), Td(Variable(At(M, {"request_seen", "variable"})), "hex"),
              Td(Show(At(M, {"request_seen", "cmos", "0x51"})), "hex"), Td(Show(At(M, {"process_status"})), "hex"),
              Td(Show(At(M, {"finish_status"})), "hex"), Td(Ended), Td(std::to_string(Programmed), "num"),
              Td(Variable(At(M, {"after_boot", "UpdateBackupBIOSImage"})), "hex"),
              Td(Show(At(M, {"after_boot", "cmos", "0x51"})), "hex"), OutcomeCell});
  }
  return S + "</table></section>";
}

}  // namespace

// Returns the complete page as one string and touches no file; HtmlPage::Finish does the writing.
// Order on the page is the header with totals and provenance, the request history, then one
// section per boot. AmlPrefix is only handed on to the links of the ACPI tables.
std::string RenderHtmlReport(const Json& Report, const std::string& AmlPrefix) {
  const Json& Boots = At(Report, {"boots"});
  // Show has already escaped the name, so it can go into the title and the heading as it is.
  std::string Board = Show(At(Report, {"board"}));
  // Zero for a missing list, which keeps the indexed loops below from running on a null value.
  size_t Count = Boots.is_array() ? Boots.size() : 0;
  size_t Faults = 0;
  // Adds up the faults of all boots for the header; a boot without a fault list adds 0.
  for (const Json& B : Boots) Faults += At(B, {"faults"}).is_array() ? At(B, {"faults"}).size() : 0;
  std::string S =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>fwsim: " +
      Board + "</title><style>" + kStyle + "</style></head><body>";
  const Json& Origin = At(Report, {"provenance"});
  // Only an explicit true marks the page as a what-if, both beside the board's name and in the
  // note below.
  bool WhatIf = At(Origin, {"what_if"}) == true;
  // The overall verdict is mentioned only if the report holds a boolean for it, so a report
  // without one does not read as failed. The fault total is printed separately and does not affect
  // that wording.
  S += "<header><h1>" + Board + (WhatIf ? " <span class=\"what-if\">WHAT-IF</span>" : "") + "</h1><p>" +
       std::to_string(Count) + " boot" + (Count == 1 ? "" : "s") + ", " +
       (Faults ? std::to_string(Faults) + " fault(s)" : std::string("no faults")) +
       (At(Report, {"verdict", "ok"}).is_boolean()
            ? std::string(At(Report, {"verdict", "ok"}) == true ? ", verdict OK" : ", verdict FAILED")
            : std::string()) +
       "</p>";
  if (Origin.is_object()) {
    S += "<p class=\"provenance\">fwsim " + Show(At(Origin, {"fwsim_version"})) + ": <code>" +
         Show(At(Origin, {"command_line"})) + "</code><br>profile " + Show(At(Origin, {"profile", "path"})) +
         ", sha256 <span class=\"hex\">" + Show(At(Origin, {"profile", "sha256"})) + "</span></p>";
    // Inside the provenance block because the settings come from there; each one is shown in the
    // form it has on the command line.
    if (WhatIf) {
      S += "<p class=\"what-if-note\">A what-if: the board as changed by";
      for (const Json& Set : At(Origin, {"sets"})) S += " <code>--set " + Show(Set) + "</code>";
      S += "</p>";
    }
  }
  S += "<nav>";
  // The link targets are the ids that BootSection writes, and both count from 1, so the two have
  // to change together.
  for (size_t I = 0; I < Count; ++I)
    S += "<a href=\"#boot-" + std::to_string(I + 1) + "\">boot " + std::to_string(I + 1) + "</a>";
  S += "</nav></header><main>" + RequestHistory(Boots);
  for (size_t I = 0; I < Count; ++I) S += BootSection(Boots[I], I, AmlPrefix);
  return S + "</main></body></html>\n";
}

}  // namespace fwsim
