// The "coretune" power figures an integrator checks: package power limits in
// watts, the Config TDP level and boot ratio, the C-state setup, temperatures,
// every lock bit, and the S3 resume-script check.
#include <cstdio>

#include "fwsupport/bits.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "sim/board/registers.h"
#include "sim/platform/pm_policy.h"
#include "sim/platform/s3_resume.h"
#include "tools/fwsim/report.h"

namespace fwsim {

namespace {

// Units from MSR_RAPL_POWER_UNIT: 1/2^n W and 1/2^n s.
struct Units {
  // Power units per watt, not watts per unit: a register exponent of 3 gives 8, so raw fields are
  // divided by it.
  double Watt;
  // Time units per second, also a divisor: an exponent of 10 gives 1024.
  double Second;
};

// Reads the exponents once from processor 0; the result is passed to the helpers that turn raw
// power or time fields into watts and seconds.
Units ReadUnits(sim::Board& B) {
  uint64_t Raw = B.PeekMsr(0, sim::MSR_RAPL_POWER_UNIT);
  return {double(1ull << GetField(Raw, sim::RAPL_POWER_UNITS)), double(1ull << GetField(Raw, sim::RAPL_TIME_UNITS))};
}

// Converts a raw limit field: 360 at 8 units per watt is 45 W.
double Watts(uint64_t Field, const Units& U) { return double(Field) / U.Watt; }

// A 7-bit window code: 2^Y x (1 + Z/4) time units.
double WindowSeconds(uint64_t Code, const Units& U) {
  // The leading double keeps the division by 4 from truncating. Y = 15 and Z = 2 give 32768 x 6 /
  // 4 = 49152 units, or 48 s at 1024 units per second.
  return double(1ull << GetField(Code, sim::TIME_WINDOW_Y)) * (4 + GetField(Code, sim::TIME_WINDOW_Z)) / 4 / U.Second;
}

// Pattern must hold exactly one floating-point conversion, as Value is the sole argument; output
// beyond 63 characters is cut off.
std::string Format(const char* Pattern, double Value) {
  char Text[64];
  std::snprintf(Text, sizeof Text, Pattern, Value);
  return Text;
}

// Builds the JSON section and appends the matching text line. The "watts" values under PL1 and PL2
// are what the overrides section compares with the policy, so those keys are shared with it.
Json PowerLimits(sim::Board& B, const Units& U, std::string& Text) {
  uint64_t Pkg = B.PeekMsr(0, sim::MSR_PKG_POWER_LIMIT);
  uint64_t Pl3 = B.PeekMsr(0, sim::MSR_PL3_CONTROL);
  Json J;
  J["power_units_per_watt"] = U.Watt;
  J["PL1"] = {{"watts", Watts(GetField(Pkg, sim::POWER_LIMIT_1), U)},
              {"enabled", BitIsSet(Pkg, sim::POWER_LIMIT_1_ENABLE)},
              {"clamp", BitIsSet(Pkg, sim::POWER_LIMIT_1_CLAMP)},
              {"time_window_seconds", WindowSeconds(GetField(Pkg, sim::POWER_LIMIT_1_TIME), U)}};
  J["PL2"] = {{"watts", Watts(GetField(Pkg, sim::POWER_LIMIT_2), U)},
              {"enabled", BitIsSet(Pkg, sim::POWER_LIMIT_2_ENABLE)}};
  J["PL3"] = {{"watts", Watts(GetField(Pl3, sim::PL3_LIMIT), U)},
              {"enabled", BitIsSet(Pl3, sim::PL3_ENABLE)},
              {"time_window_seconds", WindowSeconds(GetField(Pl3, sim::PL3_TIME), U)},
              {"duty_cycle", GetField(Pl3, sim::PL3_DUTY_CYCLE)}};
  J["MSR_PKG_POWER_LIMIT"] = sim::Hex(Pkg);
  J["MSR_DRAM_POWER_LIMIT"] = sim::Hex(B.PeekMsr(0, sim::MSR_DRAM_POWER_LIMIT));
  uint32_t MchBar = B.MchBar();
  // The mirror is reported only when the board knows both halves; otherwise the key is absent, so
  // a reader can tell "no mirror" from a limit of zero.
  if (B.MmioKnown(MchBar + sim::MCHBAR_PKG_POWER_LIMIT_LOW) && B.MmioKnown(MchBar + sim::MCHBAR_PKG_POWER_LIMIT_HIGH)) {
    uint64_t Low = B.PeekMmio(MchBar + sim::MCHBAR_PKG_POWER_LIMIT_LOW, 4);
    uint64_t High = B.PeekMmio(MchBar + sim::MCHBAR_PKG_POWER_LIMIT_HIGH, 4);
    // The high half is read as its own 32-bit value, which puts PL2 at the bit positions PL1 has
    // in the low half. That is why POWER_LIMIT_1 decodes both.
    J["mchbar_mirror"] = {{"PL1_watts", Watts(GetField(Low, sim::POWER_LIMIT_1), U)},
                          {"clamp", BitIsSet(Low, sim::POWER_LIMIT_1_CLAMP)},
                          {"PL2_watts", Watts(GetField(High, sim::POWER_LIMIT_1), U)}};
  }
  // Takes the figures back from J so that text and JSON agree. PL1 and PL2 keep their watts when
  // disabled and gain "(off)", while a disabled PL3 shows only "off".
  Text += "  power limits: PL1 " + Format("%.3f W", J["PL1"]["watts"].get<double>()) + " over " +
          Format("%g s", J["PL1"]["time_window_seconds"].get<double>()) +
          (BitIsSet(Pkg, sim::POWER_LIMIT_1_ENABLE) ? "" : " (off)") + ", PL2 " +
          Format("%.3f W", J["PL2"]["watts"].get<double>()) +
          (BitIsSet(Pkg, sim::POWER_LIMIT_2_ENABLE) ? "" : " (off)") + ", PL3 " +
          (BitIsSet(Pl3, sim::PL3_ENABLE) ? Format("%.3f W", J["PL3"]["watts"].get<double>()) : std::string("off")) +
          "\n";
  return J;
}

// Puts the levels and boot level stored in the NVS area beside the level and activation ratio read
// from the registers, so a disagreement between the two shows up in the report.
Json ConfigTdp(sim::Board& B, const PmNvsArea& Nvs, const Units& U, std::string& Text) {
  uint64_t Control = B.PeekMsr(0, sim::MSR_CONFIG_TDP_CONTROL);
  uint64_t Activation = B.PeekMsr(0, sim::MSR_TURBO_ACTIVATION_RATIO);
  Json Levels = Json::array();
  // The slot bound keeps a large stored count from reading past the array. level_count below is
  // still the stored count, so it can exceed the length of the list.
  for (unsigned I = 0; I < Nvs.CtdpLevelCount && I < PmNvsCtdpLevelSlots; ++I) {
    const PmNvsCtdpLevel& L = Nvs.CtdpLevel[I];
    // The list index is the level number that PowerLimit looks up with boot_level, so entries must
    // stay in slot order with none skipped. The ratio is one above the stored TarRatio: 27 is
    // reported as 28. The time is copied unconverted, unlike the power limits.
    Levels.push_back({{"PL1_watts", Watts(L.PowerLimit1, U)},
                      {"PL2_watts", Watts(L.PowerLimit2, U)},
                      {"PL1_time_seconds", L.PowerLimit1Time},
                      {"ratio", L.TarRatio + 1},
                      {"PStateIndex", L.PStateIndex}});
  }
  Json J = {{"custom", Nvs.CtdpCustom != 0},
            {"level_count", Nvs.CtdpLevelCount},
            {"boot_level", Nvs.CtdpBootLevel},
            {"levels", Levels},
            {"selected_level", GetField(Control, sim::CONFIG_TDP_LEVEL)},
            {"turbo_activation_ratio", GetField(Activation, sim::TURBO_ACTIVATION_RATIO)},
            {"PStateLimitIndex", Nvs.PStateLimitIndex}};
  Text += "  Config TDP: " + std::to_string(Nvs.CtdpLevelCount) + " level(s), boot level " +
          std::to_string(Nvs.CtdpBootLevel) + ", MSR level " +
          std::to_string(GetField(Control, sim::CONFIG_TDP_LEVEL)) + ", turbo activation ratio " +
          std::to_string(GetField(Activation, sim::TURBO_ACTIVATION_RATIO)) + "\n";
  return J;
}

Json BootRatio(sim::Board& B, std::string& Text) {
  Json Ratios = Json::array();
  // IA32_PERF_CTL is read on each processor, so one that was left at a different ratio stands out
  // in the array.
  for (unsigned T = 0; T < B.ThreadCount(); ++T)
    Ratios.push_back(GetField(B.PeekMsr(T, sim::IA32_PERF_CTL), sim::PERF_CTL_RATIO));
  // One ratio step counts as 100 MHz, so ratio 28 prints 2800 MHz. Element 0 is the boot
  // processor, and the board must have at least one thread for it to exist.
  Text += "  boot ratio: " + Ratios.dump() + " (" + std::to_string(Ratios[0].get<uint64_t>() * 100) +
          " MHz on the boot processor)\n";
  return Ratios;
}

Json CStates(sim::Board& B, const PmNvsArea& Nvs, std::string& Text) {
  // The package limit is gathered per processor, because its register exists per core; the capture
  // and C1E registers below are read from processor 0 only.
  Json Limits = Json::array();
  for (unsigned T = 0; T < B.ThreadCount(); ++T)
    Limits.push_back(GetField(B.PeekMsr(T, sim::MSR_PKG_CST_CONFIG_CONTROL), sim::PKG_CST_CONFIG_LIMIT));
  uint64_t Capture = B.PeekMsr(0, sim::MSR_PMG_IO_CAPTURE_BASE);
  Json J = {{"package_cstate_limit", Limits},
            {"io_capture_base", sim::Hex(GetField(Capture, sim::IO_CAPTURE_BASE))},
            {"cstate_range", GetField(Capture, sim::IO_CAPTURE_RANGE)},
            {"C1E", BitIsSet(B.PeekMsr(0, sim::MSR_POWER_CTL), sim::POWER_CTL_C1E)},
            {"mwait_hints",
             {{"C3", sim::Hex(Nvs.C3MwaitHint)},
              {"C6", sim::Hex(Nvs.C6MwaitHint)},
              {"C7", sim::Hex(Nvs.C7MwaitHint)},
              {"deep", sim::Hex(Nvs.DeepCMwaitHint)}}},
            {"latency_us",
             {{"C3", +Nvs.C3Latency}, {"C6", +Nvs.C6Latency}, {"C7", +Nvs.C7Latency}, {"deep", +Nvs.DeepCLatency}}},
            {"deep_io_address", sim::Hex(Nvs.DeepCIoAddress)},
            {"deep_power", +Nvs.DeepCPower}};  // packed fields: copy, do not bind
  // Only the first processor's limit goes into the text line; differences between processors are
  // visible in the JSON array alone.
  Text += "  C-states: package limit " + Limits[0].dump() + ", MWAIT hints C3 " + sim::Hex(Nvs.C3MwaitHint) +
          " C6 " + sim::Hex(Nvs.C6MwaitHint) + " C7 " + sim::Hex(Nvs.C7MwaitHint) + " deep " +
          sim::Hex(Nvs.DeepCMwaitHint) + "\n";
  return J;
}

// Register target and offset are reported separately, with no subtraction. The three NVS values
// are shown as stored, not recomputed from the register, so a wrong published value is not hidden.
Json Temperatures(sim::Board& B, const PmNvsArea& Nvs, std::string& Text) {
  uint64_t Target = B.PeekMsr(0, sim::MSR_TEMPERATURE_TARGET);
  Json J = {{"target", GetField(Target, sim::TEMPERATURE_TARGET)},
            {"offset", GetField(Target, sim::TEMPERATURE_TARGET_OFFSET)},
            {"TempTargetPlus5", Nvs.TempTargetPlus5},
            {"TempTargetPlus8", Nvs.TempTargetPlus8},
            {"TempTargetMinusOffset", Nvs.TempTargetMinusOffset}};
  Text += "  temperatures: target " + std::to_string(GetField(Target, sim::TEMPERATURE_TARGET)) + " C, published " +
          std::to_string(Nvs.TempTargetPlus5) + "/" + std::to_string(Nvs.TempTargetPlus8) + "/" +
          std::to_string(Nvs.TempTargetMinusOffset) + "\n";
  return J;
}

// What the policy asks of each lock bit: LockSettings bits 0 to 2, PowerLimitLock
// for both power-limit registers, CtdpLock and PowerLimit3Lock (1 locks).
bool LockSettingsBit(const sim::PmPolicyRecords& R, unsigned N) { return R.LockSettings && (*R.LockSettings >> N) & 1; }
// A missing power-limit record counts as not asked. Any nonzero value asks for the lock here,
// whereas the PL3 and Config TDP rows in the table require exactly 1.
bool PowerLimitLockAsked(const sim::PmPolicyRecords& R) { return R.PowerLimits && R.PowerLimits->PowerLimitLock != 0; }

// Ties one lock bit's report key to the register and bit that show its state, and to the policy
// test that says whether it was requested.
struct PackageLock {
  const char* Name;
  uint32_t Index;
  unsigned Bit;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  bool (*Asked)(const sim::PmPolicyRecords&);
};
// Both LocksRequested and Locks walk this table, so a new row appears in the requested and the
// actual state under the same key. The bit number inside Name is only text; Bit decides what is
// read, and the two must be kept in step.
const PackageLock kPackageLocks[] = {
    {"MSR_PKG_POWER_LIMIT.63", sim::MSR_PKG_POWER_LIMIT, sim::PKG_POWER_LIMIT_LOCK, PowerLimitLockAsked},
    {"MSR_DRAM_POWER_LIMIT.63", sim::MSR_DRAM_POWER_LIMIT, sim::DRAM_POWER_LIMIT_LOCK, PowerLimitLockAsked},
    {"MSR_FLEX_RATIO.20", sim::MSR_FLEX_RATIO, sim::FLEX_RATIO_LOCK,
     [](const sim::PmPolicyRecords& R) { return LockSettingsBit(R, 1); }},
    {"MSR_POWER_CTL.23", sim::MSR_POWER_CTL, sim::POWER_CTL_LOCK,
     [](const sim::PmPolicyRecords& R) { return LockSettingsBit(R, 2); }},
    {"MSR_PL3_CONTROL.31", sim::MSR_PL3_CONTROL, sim::PL3_LOCK,
     [](const sim::PmPolicyRecords& R) { return R.PowerLimits && R.PowerLimits->PowerLimit3Lock == 1; }},
    {"MSR_CONFIG_TDP_CONTROL.31", sim::MSR_CONFIG_TDP_CONTROL, sim::CONFIG_TDP_LOCK,
     [](const sim::PmPolicyRecords& R) { return R.PowerLimits && R.PowerLimits->CtdpLock == 1; }},
    {"MSR_TURBO_ACTIVATION_RATIO.31", sim::MSR_TURBO_ACTIVATION_RATIO, sim::TURBO_ACTIVATION_LOCK,
     [](const sim::PmPolicyRecords& R) { return R.PowerLimits && R.PowerLimits->CtdpLock == 1; }},
};
// Kept out of the table because its actual state is an array with one value per processor, while
// the table rows give a single value. The request for it is still one flag.
constexpr const char* kCStateConfigLock = "MSR_PKG_CST_CONFIG_CONTROL.15";

Json LocksRequested(const sim::PmPolicyRecords& R) {
  Json J = Json::object();
  J[kCStateConfigLock] = LockSettingsBit(R, 0);
  for (const PackageLock& L : kPackageLocks) J[L.Name] = L.Asked(R);
  return J;
}

// Lock bits by register; MSR 0xE2 exists per core, so it is listed per processor.
Json Locks(sim::Board& B, std::string& Text) {
  const auto& Package = kPackageLocks;
  Json J = Json::object();
  Json PerThread = Json::array();
  for (unsigned T = 0; T < B.ThreadCount(); ++T)
    PerThread.push_back(BitIsSet(B.PeekMsr(T, sim::MSR_PKG_CST_CONFIG_CONTROL), sim::PKG_CST_CONFIG_LOCK));
  J[kCStateConfigLock] = PerThread;
  std::string Set;
  for (const PackageLock& L : Package) {
    // The table's registers are sampled on processor 0 alone, which stands for the package.
    J[L.Name] = BitIsSet(B.PeekMsr(0, L.Index), L.Bit);
    if (J[L.Name].get<bool>()) Set += std::string(Set.empty() ? "" : ", ") + L.Name;
  }
  unsigned CoresLocked = 0;
  // Each true adds one, so four locked processors out of eight print as "4/8".
  for (auto& V : PerThread) CoresLocked += V.get<bool>();
  Text += "  locks: C-state configuration on " + std::to_string(CoresLocked) + "/" + std::to_string(B.ThreadCount()) +
          " processors" + (Set.empty() ? "" : "; " + Set) + "\n";
  return J;
}

}  // namespace

// Fills the power sections only when the driver's NVS area is found, but runs the S3 check either
// way. The helpers append to Text as they go, so their call order is the order of the printed
// lines.
void FillPowerReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  sim::Board& B = Ctx.P.TheBoard();
  if (const PmNvsArea* Area = CoreTuneNvsArea(Ctx)) {
    const PmNvsArea& Nvs = *Area;
    Units U = ReadUnits(B);
    // Indexing creates "coretune" if it is absent, so this stays inside the branch; a boot without
    // the NVS area gets no empty section from here.
    Json& Core = Boot["coretune"];
    Core["power_limits"] = PowerLimits(B, U, Text);
    Core["config_tdp"] = ConfigTdp(B, Nvs, U, Text);
    Core["boot_ratio"] = BootRatio(B, Text);
    Core["cstates"] = CStates(B, Nvs, Text);
    Core["temperatures"] = Temperatures(B, Nvs, Text);
    Core["locks"] = Locks(B, Text);
    // Without a policy the key is left out, which differs from a list of locks that are all false,
    // meaning none was requested.
    if (sim::PmPolicyRecords* Policy = sim::FindPmPolicy(Ctx.P)) Core["locks_requested"] = LocksRequested(*Policy);
  }
  sim::S3ReplayCheck S3 = sim::CheckS3Replay(Ctx.P);
  Boot["s3_replay"] = sim::S3ReplayToJson(S3);
  Text += "  S3 replay: " + std::to_string(S3.Entries) + " entries, " + std::to_string(S3.Compared) +
          " registers compared, " + (S3.Ok ? "ok" : "FAILED") + "\n";
  // Mismatches are listed one per line, indented under the summary, and a run without any adds
  // nothing.
  for (auto& M : S3.Mismatches) Text += "    " + M + "\n";
}

}  // namespace fwsim
