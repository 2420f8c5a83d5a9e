// The "coretune" P-state figures: the Config TDP levels in watts, the P-state
// table with MHz and milliwatts, MaxTurboRatio after the turbo override, the turbo
// ratio limits written, and every PCU mailbox command in the order it was sent.
#include <cstdio>

#include "fwsupport/bits.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "sim/board/pcu_mailbox.h"
#include "sim/board/registers.h"
#include "tools/fwsim/coretune_private_state.h"
#include "tools/fwsim/report.h"

namespace fwsim {

namespace {

// Formats with three decimals, so 15 becomes "15.000 W"; snprintf cuts anything longer than the
// 32-byte buffer.
std::string Watts(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.3f W", Value);
  return Text;
}

// Takes byte fields 0 to 3 in that order, so the array holds four ratios and nothing above those
// fields shows in the report.
Json TurboRatioBytes(uint64_t Value) {
  Json Bytes = Json::array();
  for (unsigned K = 0; K < 4; ++K) Bytes.push_back(GetField(Value, ByteField(K)));
  return Bytes;
}

Json CtdpLevels(sim::Board& B, const PmNvsArea& Nvs, std::string& Text) {
  // The unit field is an exponent: a field of 3 gives 2^3 = 8 units per watt, so a raw limit of
  // 120 reads as 15.000 W. Keeping the divisor a double keeps the fraction in the divisions below.
  double UnitsPerWatt = double(1ull << GetField(B.PeekMsr(0, sim::MSR_RAPL_POWER_UNIT), sim::RAPL_POWER_UNITS));
  Json Levels = Json::array();
  std::string Line;
  // The count comes from the NVS area, so the slot bound keeps a larger count from reading past
  // the array. The heading below still prints the count as stored.
  for (unsigned I = 0; I < Nvs.CtdpLevelCount && I < PmNvsCtdpLevelSlots; ++I) {
    const PmNvsCtdpLevel& L = Nvs.CtdpLevel[I];
    double Pl1 = L.PowerLimit1 / UnitsPerWatt, Pl2 = L.PowerLimit2 / UnitsPerWatt;
    Levels.push_back({{"Level", I},
                      {"PowerLimit1_watts", Pl1},
                      {"PowerLimit2_watts", Pl2},
                      {"PowerLimit1Time", L.PowerLimit1Time},
                      {"CtdpControl", L.CtdpControl},
                      {"TarRatio", L.TarRatio},
                      {"PStateIndex", L.PStateIndex}});
    // The text shows TarRatio plus one, while the JSON keeps the stored value: a TarRatio of 14
    // prints as ratio 15.
    Line += "    level " + std::to_string(I) + ": PL1 " + Watts(Pl1) + ", PL2 " + Watts(Pl2) + ", ratio " +
            std::to_string(L.TarRatio + 1) + " (P-state " + std::to_string(L.PStateIndex) + ")\n";
  }
  // A count of zero is tested first, so "none" wins even when CtdpCustom is set.
  Json J = {{"source", Nvs.CtdpLevelCount == 0 ? "none"
                       : Nvs.CtdpCustom        ? "policy"
                                               : "processor"},
            {"CtdpLevelCount", Nvs.CtdpLevelCount},
            {"CtdpBootLevel", Nvs.CtdpBootLevel},
            {"levels", Levels}};
  // The heading needs the source chosen above, so the level lines were collected in Line and
  // follow it here.
  Text += "  Config TDP levels (" + J["source"].get<std::string>() + "): " + std::to_string(Nvs.CtdpLevelCount) +
          ", boot level " + std::to_string(Nvs.CtdpBootLevel) + "\n" + Line;
  return J;
}

Json TurboRatioLimits(sim::Board& B, std::string& Text) {
  Json Writes = Json::array();
  for (const auto& W : B.MsrWriteLog())
    if (W.Index == sim::MSR_TURBO_RATIO_LIMIT)
      Writes.push_back({{"thread", W.Thread}, {"value", sim::Hex(W.Value)}, {"ratios", TurboRatioBytes(W.Value)}});
  // The log gives the writes of every thread, but the final value is peeked for index 0 alone.
  uint64_t Final = B.PeekMsr(0, sim::MSR_TURBO_RATIO_LIMIT);
  Text += "  turbo ratio limits: " + TurboRatioBytes(Final).dump() +
          (Writes.empty() ? " (not written)" : " (written " + std::to_string(Writes.size()) + "x)") + "\n";
  return {{"written", Writes}, {"final", TurboRatioBytes(Final)}};
}

Json MailboxCommands(sim::Board& B, std::string& Text) {
  Json Commands = Json::array();
  sim::PcuMailbox* M = sim::FindPcuMailbox(B);
  // Without a mailbox the JSON is an empty array, just as for a mailbox with no commands; only the
  // missing text line tells the two apart.
  if (M == nullptr) return Commands;
  for (const sim::PcuMailboxCommand& C : M->Log())
    Commands.push_back({{"transport", C.Transport},
                        {"command", sim::Hex(C.Command)},
                        {"data_sent", sim::Hex(C.DataSent)},
                        {"data_reply", sim::Hex(C.DataReply)},
                        {"completion", C.Completion}});
  Text += "  PCU mailbox: " + std::to_string(Commands.size()) + " command(s)";
  for (const sim::PcuMailboxCommand& C : M->Log()) Text += " " + sim::Hex(C.Command) + "(" + sim::Hex(C.DataSent) + ")";
  Text += "\n";
  return Commands;
}

}  // namespace

// Returns before touching Boot when there is no NVS area, so no empty "pstates" object appears.
// The figures go inside the "coretune" object, which operator[] creates if no earlier section has.
void FillPStatesReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  sim::Board& B = Ctx.P.TheBoard();
  const PmNvsArea* Nvs = CoreTuneNvsArea(Ctx);
  if (Nvs == nullptr) return;
  Json& Core = Boot["coretune"];
  Json& P = Core["pstates"];
  P["config_tdp_levels"] = CtdpLevels(B, *Nvs, Text);
  // The P-state table and MaxTurboRatio come from the driver's private state; without it both keys
  // are left out, while the figures taken from the board are still reported.
  if (HasCoreTunePrivateState(Ctx)) {
    P["PStateTable"] = CoreTunePStateTable(Text);
    P["MaxTurboRatio"] = CoreTuneMaxTurboRatio();
    Text += "  MaxTurboRatio: " + std::to_string(CoreTuneMaxTurboRatio()) + "\n";
  }
  P["turbo_ratio_limits"] = TurboRatioLimits(B, Text);
  P["pcu_mailbox_commands"] = MailboxCommands(B, Text);
}

}  // namespace fwsim
