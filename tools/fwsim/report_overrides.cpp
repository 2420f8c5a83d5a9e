// The "overrides" section: policy values that did not take effect as asked,
// each with the rule that won. Asked values are the policy as published before
// the drivers ran; results are the registers and the policy after the boot.
#include <cmath>
#include <cstdio>

#include "tools/fwsim/report.h"

namespace fwsim {

namespace {

// Compares the policy a simulated boot was given with the policy and registers it ended with, and
// words each difference as an entry with a reason. FillOverridesReport checks that the report
// sections it reads are present, then runs WriteBacks, PowerLimit and TurboRatioLimits, which
// append to one shared Overrides list. The reasons are deduced from the final values. The power
// and Config TDP sections come from FillPowerReport, so that has to fill Boot first.
std::string Watts(double W) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%g W", std::round(W * 1000) / 1000);
  return Text;
}

struct Overrides {
  Json List = Json::array();
  void Add(const std::string& Field, const Json& Asked, const Json& Result, const std::string& Rule) {
    // Strings are taken raw because dump() would put quotes round them.
    std::string Text = Field + ": asked " + (Asked.is_string() ? Asked.get<std::string>() : Asked.dump()) + ", got " +
                       (Result.is_string() ? Result.get<std::string>() : Result.dump()) + " (" + Rule + ")";
    List.push_back({{"field", Field}, {"asked", Asked}, {"result", Result}, {"rule", Rule}, {"text", Text}});
  }
};

// Fields the driver rewrote in the policy record, by their profile key path.
void WriteBacks(const Json& Before, const Json& After, const std::string& Path, Overrides& O) {
  // Walks the keys of Before, so a key found only in After is not reported, nor is one missing
  // from After.
  if (Before.is_object() && After.is_object()) {
    for (auto It = Before.begin(); It != Before.end(); ++It)
      // The turbo ratio limits have their own explanation below.
      if (After.contains(It.key()) && It.key() != "TurboRatioLimits")
        WriteBacks(*It, After[It.key()], Path + "." + It.key(), O);
    return;
  }
  // Arrays of objects or arrays are compared element by element. Arrays of plain values, and
  // arrays whose size changed, fall through and give one entry for the whole array. The empty test
  // must precede Before[0].
  if (Before.is_array() && After.is_array() && Before.size() == After.size() && !Before.empty() &&
      Before[0].is_structured()) {
    for (size_t I = 0; I < Before.size(); ++I)
      WriteBacks(Before[I], After[I], Path + "[" + std::to_string(I) + "]", O);
    return;
  }
  // 0 asks for the part's default, which the driver fills in: not a value overridden.
  if (Before != After && Before != 0)
    O.Add(Path, Before, After, "the driver corrected the value and wrote it back into the policy");
}

// PL1 or PL2 asked in the policy against the package power limit register.
void PowerLimit(const Json& C, const Json& Policy, const char* Field, const char* Limit, Overrides& O) {
  const Json& G = C["processor_globals"];
  double Asked = Policy["PmPowerLimitSettings"].value(Field, 0.0);
  unsigned Divisor = G.value("PolicyPowerDivisor", 1u);
  if (Asked == 0 || Divisor == 0 || !C.contains("power_limits")) return;  // 0: the part's own value, not a request
  // The policy value is in 1/Divisor watts: with a divisor of 1000, 45000 becomes 45 W.
  Asked /= Divisor;
  double UnitsPerWatt = G.value("PowerUnitsPerWatt", 1.0);
  double Got = C["power_limits"][Limit].value("watts", 0.0);
  // A register holds whole power units, so a gap under one unit is only rounding. At 8 units per
  // watt, 45.1 W asked and 45 W got is no override.
  if (std::fabs(Asked - Got) < 1 / UnitsPerWatt) return;
  std::string Rule;
  const Json& Ctdp = C["config_tdp"];
  unsigned BootLevel = Ctdp.value("boot_level", 0u);
  const Json Levels = Ctdp.value("levels", Json::array());
  // Matches a candidate limit against the register value with the same one-unit tolerance; the
  // branches below use it to deduce which rule won.
  auto Close = [&](double W) { return std::fabs(W - Got) < 1 / UnitsPerWatt; };
  double MaxPower = G.value("PackageMaxPower", 0.0) / UnitsPerWatt, MinPower = G.value("PackageMinPower", 0.0) / UnitsPerWatt;
  // Tested first because on the Config TDP path the policy value is not used, so the cap and floor
  // reasons further down would mislead.
  if (G.value("CtdpBootRatio", 0u) != 0) {
    // Builds PL1_watts or PL2_watts, the keys ConfigTdp writes for each level; both places must
    // change together.
    std::string Key = std::string(Limit) + "_watts";
    if (BootLevel < Levels.size() && Close(Levels[BootLevel].value(Key, -1.0)))
      Rule = "Config TDP level " + std::to_string(BootLevel) + " set " + Watts(Got) +
             "; with Config TDP levels the policy's value is not used";
    else if (MaxPower != 0 && std::string(Limit) == "PL1" && Close(MaxPower))
      Rule = "the Config TDP path sets PL1 to PackageMaxPower, " + Watts(MaxPower) + "; the policy's value is not used";
    else
      Rule = "the Config TDP path sets the limits from the levels and the per-SKU tuning, not from the policy";
  } else if (G.value("TdpLimitProgrammable", 1u) == 0) {
    Rule = "not written: the part's TDP limits are not programmable (MSR_PLATFORM_INFO bit 29 clear)";
  } else if (MaxPower != 0 && Close(MaxPower) && Asked > MaxPower) {
    // Asking 60 W with a 45 W maximum and 45 W in the register lands here.
    Rule = "capped at the part's PackageMaxPower, " + Watts(MaxPower);
  } else if (MinPower != 0 && Close(MinPower) && Asked < MinPower) {
    Rule = "raised to the part's PackageMinPower, " + Watts(MinPower);
  } else {
    Rule = "replaced by the per-SKU power defaults";
  }
  O.Add(std::string("policy.PmPowerLimitSettings.") + Field, Watts(Asked), Watts(Got), Rule);
}

// The turbo ratio limits asked against what MSR 0x1AD ended with.
void TurboRatioLimits(const Json& C, const Json& Before, const Json& After, Overrides& O) {
  const Json& Asked = Before["TurboRatioLimits"];
  // The conditional yields a copy, kept alive by the reference; a missing section becomes null and
  // fails the is_object test below.
  const Json& Limits = C["pstates"].contains("turbo_ratio_limits") ? C["pstates"]["turbo_ratio_limits"] : Json();
  const Json& G = C["processor_globals"];
  bool AnyAsked = false;
  for (const Json& R : Asked) AnyAsked = AnyAsked || R != 0;
  if (!AnyAsked || !Limits.is_object() || !After.contains("TurboRatioLimits")) return;
  std::string MaxTurbo = "MaxTurboRatio " + std::to_string(C["pstates"].value("MaxTurboRatio", 0u)) + " after the override";
  if (G.value("TurboRatioLimitProgrammable", 1u) == 0) {
    O.Add("policy.TurboRatioLimits", Asked, Limits["final"],
          "not written: the part's turbo ratio limits are not programmable (MSR_PLATFORM_INFO bit 28 clear); " + MaxTurbo);
    return;
  }
  const Json& Kept = After["TurboRatioLimits"];
  // Collects active-core counts, which are index plus one: asked 50, 48, 46 and kept 48, 48, 44
  // gives "1, 3".
  std::string Lowered;
  for (size_t K = 0; K < Asked.size() && K < Kept.size(); ++K)
    if (Asked[K] != Kept[K]) Lowered += (Lowered.empty() ? "" : ", ") + std::to_string(K + 1);
  if (!Lowered.empty())
    O.Add("policy.TurboRatioLimits", Asked, Kept,
          "above the part's own limits plus its overclocking bins for " + Lowered +
              " active core(s), lowered to those and written back into the policy; " + MaxTurbo);
  // Reached even after a lowering was reported, since lowered limits may also fail to be written.
  // That second entry therefore starts from the kept values.
  if (!Limits["written"].empty()) return;
  unsigned MaxNonTurbo = G.value("MaxNonTurboRatio", 0u);
  // Tells the two causes of a missing write apart: kept limits of 48 then 50 break the order,
  // while well-ordered limits leave the register lock as the reason.
  bool Ordered = true;
  for (size_t K = 1; K < Kept.size(); ++K)
    Ordered = Ordered && Kept[0].get<unsigned>() >= Kept[K].get<unsigned>() && Kept[K].get<unsigned>() >= MaxNonTurbo;
  O.Add("policy.TurboRatioLimits", Kept, Limits["final"],
        Ordered ? "not written: MSR_FLEX_RATIO (0x194) was locked"
                : "not written: the 1-core limit must be the highest and the others at least MaxNonTurboRatio " +
                      std::to_string(MaxNonTurbo));
}

}  // namespace

void FillOverridesReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  if (!Boot.contains("coretune") || Ctx.PolicyBefore.is_null()) return;
  Json& C = Boot["coretune"];
  // The register figures exist only when the driver got as far as its NVS area.
  for (const char* Needed : {"policy_after", "processor_globals", "power_limits", "config_tdp", "pstates"})
    if (!C.contains(Needed)) return;
  const Json& Before = Ctx.PolicyBefore;
  const Json& After = C["policy_after"];
  Overrides O;
  WriteBacks(Before, After, "policy", O);
  PowerLimit(C, Before, "PowerLimit1", "PL1", O);
  PowerLimit(C, Before, "PowerLimit2", "PL2", O);
  TurboRatioLimits(C, Before, After, O);
  // With nothing to report, the "overrides" key is left out, not written as an empty array.
  if (O.List.empty()) return;
  C["overrides"] = O.List;
  Text += "  policy values not taken as asked:\n";
  for (const Json& E : O.List) Text += "    " + E["text"].get<std::string>() + "\n";
}

}  // namespace fwsim
