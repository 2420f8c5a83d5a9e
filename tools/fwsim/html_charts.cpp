// The SVG charts of the --html page: the P-state curve with the turbo entry,
// the Config TDP ratios and the _PPC limit; the power limits; the C-state
// latencies; the flash part as a map of 64 KiB blocks.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "interfaces/flashmirror/backup_regions.h"
#include "tools/fwsim/html_parts.h"

namespace fwsim::html {

namespace {

// Range of a chart axis in data units and the distance between its ticks. NiceAxis makes Low and
// High multiples of Step, so a tick falls on both ends.
struct Axis {
  double Low, High, Step;
};

// Round figures for the ticks: 1, 2 or 5 times a power of ten.
Axis NiceAxis(double Low, double High, int Ticks) {
  // An empty or reversed range is widened to one unit. Otherwise log10 would get zero or a
  // negative number, and Frame would divide by zero when it scales.
  if (High <= Low) High = Low + 1;
  double Raw = (High - Low) / Ticks;
  double Power = std::pow(10, std::floor(std::log10(Raw)));
  // Rounds the raw step up to the next round figure. Example: 0 to 95 in 5 ticks gives Raw 19 and
  // Power 10; 1.9 rounds up to 2, so Step is 20.
  double Step = Power * (Raw / Power <= 1 ? 1 : Raw / Power <= 2 ? 2 : Raw / Power <= 5 ? 5 : 10);
  // Rounding outward keeps the data inside the axis: with Step 20, a High of 95 becomes 100. The
  // number of ticks can therefore differ from the one asked for.
  return {std::floor(Low / Step) * Step, std::ceil(High / Step) * Step, Step};
}

// Formats a coordinate or length in pixels, to a tenth. Figures meant for reading go through
// Number instead, which keeps up to three decimals.
std::string F(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f", Value);
  return Text;
}

// Plot area inside an SVG of the given size.
struct Frame {
  // The four margins are in pixels; X and Y hold the data ranges that Px and Py stretch over what
  // the margins leave.
  double Width, Height, Left, Right, Top, Bottom;
  Axis X, Y;
  // With Width 640, Left 64 and Right 24 the plot is 552 pixels wide, so the middle of the X range
  // lands at 64 + 276 = 340.
  double Px(double V) const { return Left + (V - X.Low) / (X.High - X.Low) * (Width - Left - Right); }
  // SVG's y coordinate grows downward, so the scaled value is subtracted from the bottom edge:
  // Y.Low lands at Height - Bottom and Y.High at Top.
  double Py(double V) const { return Height - Bottom - (V - Y.Low) / (Y.High - Y.Low) * (Height - Top - Bottom); }
};

// Draws grid lines with tick labels, then the axis lines and captions. SVG paints later elements
// over earlier ones, so a chart must append this before its data.
std::string AxesSvg(const Frame& Fr, const std::string& XLabel, const std::string& YLabel) {
  std::string S;
  double X0 = Fr.Left, X1 = Fr.Width - Fr.Right, Y0 = Fr.Height - Fr.Bottom, Y1 = Fr.Top;
  // Half a step of slack keeps the last tick when repeated addition of Step drifts slightly above
  // High.
  for (double V = Fr.X.Low; V <= Fr.X.High + Fr.X.Step / 2; V += Fr.X.Step)
    S += "<line class=\"grid\" x1=\"" + F(Fr.Px(V)) + "\" y1=\"" + F(Y0) + "\" x2=\"" + F(Fr.Px(V)) + "\" y2=\"" +
         F(Y1) + "\"/><text class=\"tick x-tick\" x=\"" + F(Fr.Px(V)) + "\" y=\"" + F(Y0 + 16) +
         "\" text-anchor=\"middle\">" + Number(V) + "</text>";
  for (double V = Fr.Y.Low; V <= Fr.Y.High + Fr.Y.Step / 2; V += Fr.Y.Step)
    S += "<line class=\"grid\" x1=\"" + F(X0) + "\" y1=\"" + F(Fr.Py(V)) + "\" x2=\"" + F(X1) + "\" y2=\"" +
         F(Fr.Py(V)) + "\"/><text class=\"tick y-tick\" x=\"" + F(X0 - 6) + "\" y=\"" + F(Fr.Py(V) + 4) +
         "\" text-anchor=\"end\">" + Number(V) + "</text>";
  S += "<line class=\"axis\" x1=\"" + F(X0) + "\" y1=\"" + F(Y0) + "\" x2=\"" + F(X1) + "\" y2=\"" + F(Y0) + "\"/>";
  S += "<line class=\"axis\" x1=\"" + F(X0) + "\" y1=\"" + F(Y0) + "\" x2=\"" + F(X0) + "\" y2=\"" + F(Y1) + "\"/>";
  S += "<text class=\"axis-label\" x=\"" + F((X0 + X1) / 2) + "\" y=\"" + F(Fr.Height - 6) +
       "\" text-anchor=\"middle\">" + Escape(XLabel) + "</text>";
  // The rotation turns the caption about the translated origin, so it reads upward, centred on the
  // plot's height and 14 pixels from the left edge.
  S += "<text class=\"axis-label\" transform=\"translate(14 " + F((Y0 + Y1) / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">" + Escape(YLabel) + "</text>";
  return S;
}

// Writes the opening tag only; the chart function appends the closing one. The viewBox equals the
// pixel size, so coordinates inside are pixels. Class goes in unescaped and has to be a plain
// literal, while Label is escaped for its attribute.
std::string SvgOpen(const std::string& Class, double Width, double Height, const std::string& Label) {
  return "<svg class=\"chart " + Class + "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(Width) +
         "\" height=\"" + Number(Height) + "\" viewBox=\"0 0 " + Number(Width) + " " + Number(Height) +
         "\" role=\"img\" aria-label=\"" + Escape(Label) + "\">";
}

}  // namespace

// Vertical grid lines with their tick labels along the bottom of a bar chart.
template <typename ToPixel>
std::string VerticalGrid(const Axis& X, ToPixel Px, double Top, double Height, const std::string& Unit) {
  // ToPixel is the function the caller also places its bars with, so grid and bars share one
  // scale. The lines stop 24 pixels above the bottom edge to leave room for the labels, which the
  // callers allow for by adding 28 pixels below their last row.
  std::string S;
  for (double V = 0; V <= X.High + X.Step / 2; V += X.Step)
    S += "<line class=\"grid\" x1=\"" + F(Px(V)) + "\" y1=\"" + F(Top) + "\" x2=\"" + F(Px(V)) + "\" y2=\"" +
         F(Height - 24) + "\"/><text class=\"tick\" x=\"" + F(Px(V)) + "\" y=\"" + F(Height - 8) +
         "\" text-anchor=\"middle\">" + Number(V) + " " + Unit + "</text>";
  return S;
}

// Appends back to front: axes, the _PPC band and line, the Config TDP levels, then the curve and
// its points, which stay on top. A key missing from an entry counts as 0.
std::string PStateChart(const Json& C) {
  const Json& Entries = At(C, {"pstates", "PStateTable", "Entries"});
  // Without entries there is nothing to scale: MinMhz would keep its starting value of 1e18 and
  // reach the axis.
  if (!Entries.is_array() || Entries.empty()) return "";
  const Json& MaxNonTurbo = At(C, {"processor_globals", "MaxNonTurboRatio"});
  const Json& Levels = At(C, {"config_tdp", "levels"});
  const Json& Ppc = At(C, {"config_tdp", "PStateLimitIndex"});

  double MinMhz = 1e18, MaxMhz = 0, MaxWatts = 0;
  for (const Json& E : Entries) {
    MinMhz = std::min(MinMhz, E.value("MHz", 0.0));
    MaxMhz = std::max(MaxMhz, E.value("MHz", 0.0));
    // Power is in milliwatts in the report and in watts on the chart, so 15000 is drawn as 15.
    MaxWatts = std::max(MaxWatts, E.value("Power", 0.0) / 1000);
  }
  if (Levels.is_array())
    for (const Json& L : Levels) {
      // A ratio counts steps of 100 MHz, so ratio 24 is 2400 MHz. Levels widen the range too,
      // which keeps the line of a level outside the table's frequencies inside the plot.
      MinMhz = std::min(MinMhz, L.value("ratio", 0.0) * 100);
      MaxMhz = std::max(MaxMhz, L.value("ratio", 0.0) * 100);
    }
  // The extra 100 MHz on both sides and 8 percent above the highest power keep the end points off
  // the frame. If all powers are 0, NiceAxis widens the empty range to 1 W.
  Frame Fr{640, 340, 64, 24, 30, 44, NiceAxis(MinMhz - 100, MaxMhz + 100, 8), NiceAxis(0, MaxWatts * 1.08, 6)};
  std::string S = SvgOpen("pstate-chart", Fr.Width, Fr.Height, "P-states: frequency against power");
  S += AxesSvg(Fr, "core frequency (MHz)", "power (W)");

  // _PPC: the OS may use the entry at PStateLimitIndex and the slower ones after it.
  const Json* Limit = nullptr;
  // The limit is matched against each entry's Index field, not its place in the array. Among
  // duplicates the last one wins; without a match Limit stays null and neither band nor line is
  // drawn.
  if (Ppc.is_number())
    for (const Json& E : Entries)
      if (E.value("Index", -1) == Ppc.get<int>()) Limit = &E;
  if (Limit != nullptr) {
    double X = Fr.Px(Limit->value("MHz", 0.0));
    double Right = Fr.Width - Fr.Right;
    // Frequency grows to the right, so the excluded states are those between the limit and the
    // right edge. A band of half a pixel or less is left out.
    if (Right - X > 0.5)
      S += "<rect class=\"ppc-excluded\" x=\"" + F(X) + "\" y=\"" + F(Fr.Top) + "\" width=\"" + F(Right - X) +
           "\" height=\"" + F(Fr.Height - Fr.Top - Fr.Bottom) + "\"><title>above the _PPC limit</title></rect>";
    S += "<line class=\"ppc-limit\" data-index=\"" + Show(Ppc) + "\" data-mhz=\"" + Show(At((*Limit), {"MHz"})) +
         "\" x1=\"" + F(X) + "\" y1=\"" + F(Fr.Top - 4) + "\" x2=\"" + F(X) + "\" y2=\"" + F(Fr.Height - Fr.Bottom) +
         "\"/><text class=\"ppc-label\" x=\"" + F(X - 4) + "\" y=\"" + F(Fr.Top - 8) + "\" text-anchor=\"end\">_PPC " +
         Show(Ppc) + " (" + Show(At((*Limit), {"MHz"})) + " MHz)</text>";
  }
  if (Levels.is_array())
    for (size_t I = 0; I < Levels.size(); ++I) {
      // Each level's line and label start 14 pixels lower than the previous level's, so labels of
      // close ratios do not cover each other: level 0 is written at Top + 10, level 1 at Top + 24.
      double Mhz = Levels[I].value("ratio", 0.0) * 100;
      double X = Fr.Px(Mhz);
      // With this frame the switch is at 640 - 24 - 130 = 486 pixels; beyond it the label goes to
      // the left of its line.
      bool NearRight = X > Fr.Width - Fr.Right - 130;  // keep the label inside the chart
      // For a label on the left, the conditional string closes the x attribute and opens
      // text-anchor; the quote that starts the next piece closes whichever attribute is open. Both
      // branches have to leave one attribute open.
      S += "<line class=\"ctdp-level\" data-level=\"" + std::to_string(I) + "\" data-ratio=\"" +
           Show(At(Levels[I], {"ratio"})) + "\" x1=\"" + F(X) + "\" y1=\"" + F(Fr.Top + 14 * double(I) + 12) +
           "\" x2=\"" + F(X) + "\" y2=\"" + F(Fr.Height - Fr.Bottom) + "\"/><text class=\"ctdp-label\" x=\"" +
           (NearRight ? F(X - 3) + "\" text-anchor=\"end" : F(X + 3)) + "\" y=\"" + F(Fr.Top + 14 * double(I) + 10) +
           "\">Config TDP " + std::to_string(I) + ": ratio " + Show(At(Levels[I], {"ratio"})) + "</text>";
    }
  // Points are joined in the table's own order without sorting, so the line runs along the curve
  // only while the entries are ordered by frequency.
  std::string Points;
  for (const Json& E : Entries)
    Points += F(Fr.Px(E.value("MHz", 0.0))) + "," + F(Fr.Py(E.value("Power", 0.0) / 1000)) + " ";
  S += "<polyline class=\"pstate-line\" points=\"" + Points + "\"/>";
  for (const Json& E : Entries) {
    // Strictly above: an entry at exactly the maximum non-turbo ratio is an ordinary state. If
    // that maximum is not a number, no entry is marked.
    bool Turbo = MaxNonTurbo.is_number() && E.value("Ratio", 0) > MaxNonTurbo.get<int>();
    double X = Fr.Px(E.value("MHz", 0.0)), Y = Fr.Py(E.value("Power", 0.0) / 1000);
    S += "<circle class=\"pstate-point" + std::string(Turbo ? " turbo" : "") + "\" data-index=\"" +
         Show(At(E, {"Index"})) + "\" data-mhz=\"" + Show(At(E, {"MHz"})) + "\" data-mw=\"" + Show(At(E, {"Power"})) +
         "\" cx=\"" + F(X) + "\" cy=\"" + F(Y) + "\" r=\"" + (Turbo ? "6" : "4") + "\"><title>P" +
         Show(At(E, {"Index"})) + ": " + Show(At(E, {"MHz"})) + " MHz, " + Number(E.value("Power", 0.0) / 1000) + " W" +
         (Turbo ? " (turbo)" : "") + "</title></circle>";
    if (Turbo)
      S +=
          "<text class=\"turbo-label\" x=\"" + F(X - 8) + "\" y=\"" + F(Y - 10) + "\" text-anchor=\"end\">turbo</text>";
  }
  return S + "</svg>";
}

// Collects all bars before drawing, because their number sets the chart's height and the largest
// wattage its scale. PL1 to PL3 come first, then a PL1 and PL2 pair for each Config TDP level.
std::string PowerLimitChart(const Json& C) {
  const Json& P = At(C, {"power_limits"});
  if (!P.is_object()) return "";
  struct Bar {
    std::string Name, Note, Class;
    double Watts;
    bool On;
  };
  std::vector<Bar> Bars;
  // Gives a note with its leading space, such as " over 28 s", or an empty string if the window is
  // not a number, so callers can append it unconditionally.
  auto Window = [](const Json& Seconds) {
    return Seconds.is_number() ? " over " + Number(Seconds.get<double>()) + " s" : "";
  };
  // A limit without a numeric wattage counts as 0 and gets an empty bar.
  auto Watts = [](const Json& V) { return V.is_number() ? V.get<double>() : 0.0; };
  for (const char* Name : {"PL1", "PL2", "PL3"}) {
    std::string Lower = Name;
    // Turns the limit's name into its CSS class, PL2 into pl2, which the style sheet in
    // html_report.cpp selects by.
    Lower[0] = 'p', Lower[1] = 'l';
    // A missing enabled flag does not equal true, so such a limit is drawn as off.
    Bars.push_back({Name, Window(At(P, {Name, "time_window_seconds"})), Lower, Watts(At(P, {Name, "watts"})),
                    At(P, {Name, "enabled"}) == true});
  }
  const Json& Levels = At(C, {"config_tdp", "levels"});
  if (Levels.is_array())
    for (size_t I = 0; I < Levels.size(); ++I) {
      std::string L = "Config TDP " + std::to_string(I);
      // Levels are drawn as on, with no flag consulted, and only the PL1 bar carries a time
      // window.
      Bars.push_back({L + " PL1", Window(At(Levels[I], {"PL1_time_seconds"})), "ctdp-pl1",
                      Levels[I].value("PL1_watts", 0.0), true});
      Bars.push_back({L + " PL2", "", "ctdp-pl2", Levels[I].value("PL2_watts", 0.0), true});
    }
  // Starting at 1 gives the axis a real range even if all limits are 0 W.
  double Max = 1;
  for (const Bar& B : Bars) Max = std::max(Max, B.Watts);
  Axis X = NiceAxis(0, Max, 5);
  double Width = 640, Left = 130, Right = 150, Row = 24, Top = 8;
  // The 28 pixels below the last row hold the tick labels of the grid. Three bars and no levels
  // give 8 + 3 * 24 + 28 = 108.
  double Height = Top + Row * double(Bars.size()) + 28;
  // Maps 0 W to Left and X.High to 150 pixels before the right edge; that margin takes the text
  // written after a bar.
  auto Px = [&](double W) { return Left + W / X.High * (Width - Left - Right); };
  std::string S = SvgOpen("power-chart", Width, Height, "package power limits in watts");
  S += VerticalGrid(X, Px, Top, Height, "W");
  for (size_t I = 0; I < Bars.size(); ++I) {
    const Bar& B = Bars[I];
    double Y = Top + Row * double(I);
    S += "<text class=\"bar-name\" x=\"" + F(Left - 8) + "\" y=\"" + F(Y + 16) + "\" text-anchor=\"end\">" +
         Escape(B.Name) + "</text>";
    // A negative wattage would put Px left of the origin and give the rectangle a negative width,
    // which SVG does not allow, so the width is held at 0.
    S += "<rect class=\"power-bar " + B.Class + (B.On ? "" : " off") + "\" data-limit=\"" + Escape(B.Name) +
         "\" data-watts=\"" + Number(B.Watts) + "\" x=\"" + F(Left) + "\" y=\"" + F(Y + 4) + "\" width=\"" +
         F(std::max(0.0, Px(B.Watts) - Left)) + "\" height=\"" + F(Row - 8) + "\"><title>" + Escape(B.Name) + ": " +
         Number(B.Watts) + " W" + Escape(B.Note) + (B.On ? "" : " (not enabled)") + "</title></rect>";
    S += "<text class=\"bar-value\" x=\"" + F(Px(B.Watts) + 6) + "\" y=\"" + F(Y + 16) + "\">" + Number(B.Watts) +
         " W" + Escape(B.Note) + (B.On ? "" : " (off)") + "</text>";
  }
  return S + "</svg>";
}

// Draws one row per member of latency_us, in the object's iteration order; the state's name is
// also the key into mwait_hints.
std::string CStateChart(const Json& C) {
  const Json& Latency = At(C, {"cstates", "latency_us"});
  const Json& Hints = At(C, {"cstates", "mwait_hints"});
  if (!Latency.is_object()) return "";
  double Max = 1;
  // Non-numeric latencies are skipped for the scale and drawn below as 0.
  for (auto It = Latency.begin(); It != Latency.end(); ++It)
    if (It->is_number()) Max = std::max(Max, It->get<double>());
  Axis X = NiceAxis(0, Max, 4);
  double Width = 640, Left = 70, Right = 170, Row = 26, Top = 8;
  double Height = Top + Row * double(Latency.size()) + 28;
  auto Px = [&](double V) { return Left + V / X.High * (Width - Left - Right); };
  std::string S = SvgOpen("cstate-chart", Width, Height, "C-state exit latencies in microseconds");
  S += VerticalGrid(X, Px, Top, Height, "µs");
  double Y = Top;
  // Y moves on in the loop header together with the iterator, so each state gets its own row.
  for (auto It = Latency.begin(); It != Latency.end(); ++It, Y += Row) {
    double V = It->is_number() ? It->get<double>() : 0;
    // The key is checked first because indexing a const object requires the key to be there.
    std::string Hint = Hints.is_object() && Hints.contains(It.key()) ? Show(Hints[It.key()]) : "—";
    S += "<text class=\"bar-name\" x=\"" + F(Left - 8) + "\" y=\"" + F(Y + 17) + "\" text-anchor=\"end\">" +
         Escape(It.key()) + "</text>";
    S += "<rect class=\"cstate-bar\" data-state=\"" + Escape(It.key()) + "\" data-latency=\"" + Number(V) + "\" x=\"" +
         F(Left) + "\" y=\"" + F(Y + 4) + "\" width=\"" + F(Px(V) - Left) + "\" height=\"" + F(Row - 8) + "\"><title>" +
         Escape(It.key()) + ": " + Number(V) + " µs, MWAIT hint " + Escape(Hint) + "</title></rect>";
    S += "<text class=\"bar-value\" x=\"" + F(Px(V) + 6) + "\" y=\"" + F(Y + 17) + "\">" + Number(V) + " µs, MWAIT " +
         Escape(Hint) + "</text>";
  }
  return S + "</svg>";
}

// One cell per 64 KiB block, sixteen to a row (one MiB), top of the part last
// as the flash window maps it below 4 GiB.
std::string FlashMap(const Json& M) {
  // For each block, the loop gathers class, tooltip and data attributes from the regions and the
  // protected ranges, writes the square, then lays hatch, cross, region number, dot and markers
  // over it in that order.
  const Json& Regions = At(M, {"regions"});
  if (!Regions.is_array()) return "";
  constexpr uint64_t kBlock = 0x10000;
  // The first address past the flash window; the part ends here, so only Base has to be found.
  constexpr uint64_t kTop = 0x100000000ull;
  uint64_t Base = HexValue(At(M, {"part", "window_base"}));
  if (Base == 0) {  // a report without the part's size: cover the regions
    Base = kTop;
    for (const Json& R : Regions)
      Base = std::min({Base, HexValue(At(R, {"source"})), HexValue(At(R, {"destination"}))});
    // Rounds down to a whole MiB so that each row of sixteen blocks starts on a MiB boundary:
    // 0xFF4A0000 becomes 0xFF400000.
    Base &= ~0xFFFFFull;
  }
  // For a window base of 0xFF000000 this is 0x1000000 / 0x10000 = 256 blocks, drawn as 16 rows.
  uint64_t Blocks = (kTop - Base) / kBlock;
  const unsigned Columns = 16;
  const double Cell = 22, Left = 96, Top = 8;
  // Rounds up, so a partly filled last row still counts towards the height.
  double Rows = double((Blocks + Columns - 1) / Columns);
  double Width = Left + Columns * Cell + 12, Height = Top + Rows * Cell + 12;
  const Json& MarkerBytes = At(M, {"markers"});
  std::string S = SvgOpen("flash-map", Width, Height, "the flash part in 64 KiB blocks");
  for (uint64_t B = 0; B < Blocks; ++B) {
    uint64_t Address = Base + B * kBlock;
    double X = Left + double(B % Columns) * Cell, Y = Top + double(B / Columns) * Cell;
    if (B % Columns == 0)
      S += "<text class=\"tick\" x=\"" + F(Left - 6) + "\" y=\"" + F(Y + 15) + "\" text-anchor=\"end\">" +
           sim::Hex(Address) + "</text>";
    std::string Class = "flash-block", Title = sim::Hex(Address), Data;
    bool FailedHere = false;
    for (size_t I = 0; I < Regions.size(); ++I) {
      const Json& R = Regions[I];
      uint64_t Src = HexValue(At(R, {"source"})), Dst = HexValue(At(R, {"destination"})),
               Size = HexValue(At(R, {"size"}));
      // Ranges are half open, and only the block's first address is tested. Within a region the
      // primary role is tried before the backup. If several regions claim a block, their classes
      // and titles add up, but Data keeps the last one's attributes.
      if (Address >= Src && Address < Src + Size) {
        Class += " primary region-" + std::to_string(I);
        Title += ": region " + std::to_string(I) + " primary";
        Data = " data-region=\"" + std::to_string(I) + "\"";
      } else if (Address >= Dst && Address < Dst + Size) {
        // Counts blocks from the start of this region's backup: Dst 0xFF800000 and Address
        // 0xFF820000 give K = 2.
        size_t K = (Address - Dst) / kBlock;
        // The conditional yields a temporary whose life the reference extends. A missing or too
        // short list gives a null value, which sends the lines below to their fallbacks: no
        // programs counted, and the region's overall result for the comparison.
        const Json& Block =
            At(R, {"blocks"}).is_array() && K < At(R, {"blocks"}).size() ? At(R, {"blocks"})[K] : Json();
        int Programs = Block.is_object() ? Block.value("programs", 0) : 0;
        bool Matches =
            Block.is_object() ? Block.value("matches_primary", false) : R.value("backup_matches_primary", false);
        Class += " backup region-" + std::to_string(I) + (Programs > 0 ? " programmed" : "") +
                 (Matches ? " verified" : " mismatch");
        Title += ": region " + std::to_string(I) + " backup, " +
                 (Programs > 0 ? "programmed " + std::to_string(Programs) + "x" : std::string("not programmed")) +
                 (Matches ? ", matches the primary" : ", DIFFERS from the primary");
        Data = " data-region=\"" + std::to_string(I) + "\" data-programs=\"" + std::to_string(Programs) + "\"";
      }
      // The block holding the address where the region's mirror stopped.
      uint64_t FailedAt = HexValue(At(R, {"failed_at"}));
      // HexValue gives 0 when no failure address was recorded. The test stands apart from the
      // primary and backup choice, so a failure address in either copy is marked.
      if (FailedAt != 0 && FailedAt >= Address && FailedAt < Address + kBlock) {
        FailedHere = true;
        Title += "; the mirror failed at " + sim::Hex(FailedAt);
      }
    }
    if (FailedHere) Class += " failed";
    // Write-protected after the mirror by a range register (bases and limits are offsets in the part).
    std::string Protectors;
    // An overlap test in part offsets, with an inclusive limit: a range from 0x20000 to 0x3FFFF
    // covers the blocks at 0x20000 and 0x30000, but not those at 0x10000 or 0x40000. A block that
    // several registers cover lists them all, separated by commas.
    for (const Json& Pr : At(M, {"write_window", "posture", "after_mirror", "protected_ranges"}))
      if (At(Pr, {"write_protect"}) == true && Address - Base <= HexValue(At(Pr, {"limit"})) &&
          Address - Base + kBlock > HexValue(At(Pr, {"base"})))
        Protectors += (Protectors.empty() ? "" : ",") + Show(At(Pr, {"register"}));
    if (!Protectors.empty()) {
      Class += " write-protected";
      Data += " data-protected-by=\"" + Protectors + "\"";
      Title += "; write-protected by " + Protectors;
    }
    S += "<rect class=\"" + Class + "\" data-address=\"" + sim::Hex(Address) + "\"" + Data + " x=\"" + F(X + 1) +
         "\" y=\"" + F(Y + 1) + "\" width=\"" + F(Cell - 2) + "\" height=\"" + F(Cell - 2) + "\"><title>" + Title +
         "</title></rect>";
    // With a 22-pixel cell, D takes 4, 10 and 16: three parallel strokes across the square's upper
    // left corner.
    if (!Protectors.empty())
      for (double D = 4; D < Cell; D += 6)
        S += "<path class=\"protected-hatch\" d=\"M" + F(X + 1) + " " + F(Y + D) + " L" + F(X + D) + " " + F(Y + 1) + "\"/>";
    if (FailedHere)
      S += "<path class=\"failed-cross\" d=\"M" + F(X + 4) + " " + F(Y + 4) + " L" + F(X + Cell - 4) + " " +
           F(Y + Cell - 4) + " M" + F(X + Cell - 4) + " " + F(Y + 4) + " L" + F(X + 4) + " " + F(Y + Cell - 4) + "\"/>";
    // The first block of each primary and backup carries the region's number.
    for (size_t I = 0; I < Regions.size(); ++I)
      for (const char* Role : {"source", "destination"})
        if (Address == HexValue(At(Regions[I], {Role})))
          S += "<text class=\"region-label\" x=\"" + F(X + Cell / 2) + "\" y=\"" + F(Y + Cell - 3) +
               "\" text-anchor=\"middle\">" + (Role[0] == 's' ? "P" : "B") + std::to_string(I) + "</text>";
    // Reads the result of the region loop back from Class, so this text must stay the same as the
    // class name added there, leading space included.
    if (Class.find(" programmed") != std::string::npos)
      S += "<circle class=\"programmed-dot\" cx=\"" + F(X + Cell - 5) + "\" cy=\"" + F(Y + 5) + "\" r=\"2.5\"/>";
    // Each key is parsed as a hex offset from MarkerLinearBase. Wrapping the key in a Json lets
    // HexValue, which takes JSON strings, do the parsing.
    if (MarkerBytes.is_object())
      for (auto It = MarkerBytes.begin(); It != MarkerBytes.end(); ++It) {
        // The report names the markers by their linear addresses.
        uint64_t Where = MarkerLinearBase + HexValue(Json(It.key()));
        if (Where >= Address && Where < Address + kBlock)
          S += "<path class=\"marker\" data-offset=\"" + Escape(It.key()) + "\" data-value=\"" + Show(*It) +
               "\" d=\"M" + F(X + 1) + " " + F(Y + 1) + " h9 l-9 9 z\"><title>marker " + Escape(It.key()) + " = " +
               Show(*It) + "</title></path>";
      }
  }
  return S + "</svg>";
}

}  // namespace fwsim::html
