/*
 * Turns the driver's global gCoreTune into report material: the Json functions return the figures
 * and append readable text to the caller's Text, so the order of calls sets the order of the
 * lines. Nothing here writes gCoreTune; it shows whatever the driver last left there.
 * HasCoreTunePrivateState therefore has to be asked first, or the figures may belong to an earlier
 * boot.
 */
#include "tools/fwsim/coretune_private_state.h"

#include "coretune/module_state.h"

namespace fwsim {

namespace {
// A ratio of 34 is reported as 3400 MHz.
constexpr unsigned kMhzPerRatio = 100;
}  // namespace

bool HasCoreTunePrivateState(const BootContext& Ctx) {
  const DriverRun* Run = Ctx.Driver("CoreTuneDxe");
  // No record and a record without a dispatch both give false; the null test must come first.
  return Run != nullptr && Run->Dispatched;
}

Json CoreTuneProcessorGlobals(std::string& Text) {
  const CoreTuneState& S = gCoreTune;
  Json Cpuid1 = Json::array();
  for (uint32_t R : S.Cpuid1Registers) Cpuid1.push_back(sim::Hex(R));
  Text += "    ratios: max non-turbo " + std::to_string(S.MaxNonTurboRatio) + ", min " + std::to_string(S.MinRatio) +
          ", max turbo " + std::to_string(S.MaxTurboRatio) + "; package TDP " + std::to_string(S.PackageTdpWatts) +
          " W (" + std::to_string(S.PowerUnitsPerWatt) + " units/W); L3 " + std::to_string(S.L3CacheSizeKb) +
          " KiB; host bridge " + sim::Hex(S.HostBridgeDeviceId) + "\n";
  return {{"Cpuid1Registers", Cpuid1},
          {"MaxNonTurboRatio", S.MaxNonTurboRatio},
          {"MinRatio", S.MinRatio},
          {"MaxTurboRatio", S.MaxTurboRatio},
          {"TurboRatioLimitProgrammable", S.TurboRatioLimitProgrammable},
          {"TdpLimitProgrammable", S.TdpLimitProgrammable},
          {"PowerUnitsPerWatt", S.PowerUnitsPerWatt},
          {"PackageTdp", S.PackageTdp},
          {"PackageTdpWatts", S.PackageTdpWatts},
          {"PackageMinPower", S.PackageMinPower},
          {"PackageMaxPower", S.PackageMaxPower},
          {"PolicyRevision", S.PolicyRevision},
          {"PolicyPowerDivisor", S.PolicyPowerDivisor},
          {"HostBridgeDeviceId", sim::Hex(S.HostBridgeDeviceId)},
          {"L3CacheSizeKb", S.L3CacheSizeKb},
          {"MinRatioLowered", S.MinRatioLowered},
          {"PStateCount", S.PStateCount},
          {"SavedTargetRatio", S.SavedTargetRatio},
          {"CtdpBootRatio", S.CtdpBootRatio}};
}

Json CoreTunePStateTable(std::string& Text) {
  const PStateTable& T = gCoreTune.PStates;
  Json Entries = Json::array();
  std::string Line;
  // Count comes from the driver's own header, so it is capped at the size of Entries to keep the
  // loop inside the array. The uncapped value still goes into the text and the JSON, where it can
  // exceed the number of entries listed.
  unsigned Count = T.Header.Count < PStateMaxEntries ? T.Header.Count : PStateMaxEntries;
  for (unsigned I = 0; I < Count; ++I) {
    const PStateEntry& E = T.Entries[I];
    Entries.push_back({{"Index", E.Index}, {"Ratio", E.Ratio}, {"Power", E.Power}, {"MHz", E.Ratio * kMhzPerRatio}});
    Line += std::string(Line.empty() ? "" : ", ") + std::to_string(E.Ratio * kMhzPerRatio) + " MHz/" +
            std::to_string(E.Power) + " mW";
  }
  Text += "  P-states (" + std::to_string(T.Header.Count) + "): " + (Line.empty() ? "none" : Line) + "\n";
  return {{"Signature", sim::Hex(T.Header.Signature)},
          {"MaxRatio", T.Header.MaxRatio},
          {"Count", T.Header.Count},
          {"Entries", Entries}};
}

unsigned CoreTuneMaxTurboRatio() { return gCoreTune.MaxTurboRatio; }

Json CoreTuneFadtOutcome(std::string& Text) {
  const char* Route = nullptr;
  switch (gCoreTune.FadtRoute) {
    case FadtInstalled: Route = "InstallAcpiTable"; break;
    case FadtReplacedBySupport: Route = "SetAcpiTable"; break;
    case FadtRefused: Route = "refused"; break;
    // Leaves before Text is touched, so a boot without a patched FADT gets null and no line; below
    // here Route is always set.
    default: return Json();
  }
  // The text gives the status only for a refusal; the JSON carries it for every route.
  Text += std::string("    FADT: ") +
          (gCoreTune.FadtRoute == FadtRefused ? "not replaced, status " + sim::Hex(gCoreTune.FadtStatus)
                                              : std::string("replaced through ") + Route) +
          "\n";
  return {{"route", Route}, {"status", sim::Hex(gCoreTune.FadtStatus)}};
}

Json CoreTuneMchBarSkipped(std::string& Text) {
  struct Named {
    MchBarStep Step;
    const char* Name;
  };
  static constexpr Named kSteps[] = {
      {MchBarPcuMailbox, "PcuMailbox"},
      {MchBarPackagePowerControl, "PackagePowerControl"},
      {MchBarCtdpMirror, "CtdpPowerLimitMirror"},
      {MchBarClampMirror, "PowerLimitClampMirror"},
      {MchBarDramPowerLimit, "DramPowerLimit"},
  };
  Json Names = Json::array();
  std::string Line;
  // MchBarSkipped is a bit mask, tested row by row, so names come out in table order. A bit with
  // no row in kSteps is dropped silently: a new step needs a row too.
  for (const Named& N : kSteps)
    if ((gCoreTune.MchBarSkipped & N.Step) != 0) {
      Names.push_back(N.Name);
      Line += std::string(Line.empty() ? "" : ", ") + N.Name;
    }
  if (!Line.empty()) Text += "    MCHBAR reads 0 or is not enabled; skipped: " + Line + "\n";
  return Names;
}

}  // namespace fwsim
