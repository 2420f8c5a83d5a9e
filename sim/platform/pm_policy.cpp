#include "sim/platform/pm_policy.h"

#include <cstring>

namespace sim {

namespace {

// Reads one field into a record member, refusing values wider than the member.
class PolicyReader {
 public:
  PolicyReader(const Profile& P, std::string Base) : Prof(P), Base(std::move(Base)) {}

  // The records are packed, so fields are passed and returned by value.
  template <class T>
  T Get(const Json& Object, const char* Key, T Current) const {
    if (!Object.contains(Key)) return Current;
    return Number<T>(Object[Key], Path(Key));
  }

  // Dest is the array's first byte inside a packed record.
  template <class T>
  void GetArray(const Json& Object, const char* Key, uint8_t* Dest, size_t N) const {
    if (!Object.contains(Key)) return;
    const Json& A = Object[Key];
    std::string P = Path(Key);
    if (!A.is_array() || A.size() > N)
      ThrowProfileError(Prof, P, "expected a list of at most " + std::to_string(N) + " numbers");
    for (size_t I = 0; I < A.size(); ++I) {
      T V = Number<T>(A[I], P + "[" + std::to_string(I) + "]");
      std::memcpy(Dest + I * sizeof(T), &V, sizeof(T));
    }
  }

  const Json& Object(const Json& Parent, const char* Key, std::initializer_list<const char*> Allowed) const {
    static const Json Empty = Json::object();
    if (!Parent.contains(Key)) return Empty;
    const Json& O = Parent[Key];
    if (!O.is_object()) ThrowProfileError(Prof, Path(Key), "expected an object");
    CheckKeys(Prof, O, Path(Key), Allowed);
    return O;
  }

  PolicyReader Nested(const char* Key) const { return PolicyReader(Prof, Path(Key)); }
  const Profile& Prof;

 private:
  std::string Path(const char* Key) const { return Base + "." + Key; }

  template <class T>
  T Number(const Json& Value, const std::string& P) const {
    uint64_t N = ProfileNumber(Prof, Value, P);
    if (sizeof(T) < 8 && N >> (8 * sizeof(T)) != 0)
      ThrowProfileError(Prof, P, "does not fit in " + std::to_string(8 * sizeof(T)) + " bits");
    return T(N);
  }

  std::string Base;
};

template <class Record>
uint8_t* FieldBytes(Record& R, size_t Offset) {
  return reinterpret_cast<uint8_t*>(&R) + Offset;
}

constexpr size_t Align16(size_t N) { return (N + 15) & ~size_t(15); }

void ReadPolicy(const PolicyReader& R, const Json& Policy, PmPolicyRecords& Out) {
  Out.Protocol->Revision = R.Get(Policy, "Revision", Out.Protocol->Revision);
  PmPolicyConfig& C = *Out.Config;
  C.ResumeSwSmiValue = R.Get(Policy, "ResumeSwSmiValue", C.ResumeSwSmiValue);
  C.PackageCStateLimit = R.Get(Policy, "PackageCStateLimit", C.PackageCStateLimit);
  R.GetArray<uint32_t>(Policy, "CStateLatencyUnit", FieldBytes(C, offsetof(PmPolicyConfig, CStateLatencyUnit)), 6);
  R.GetArray<uint16_t>(Policy, "CStateLatency", FieldBytes(C, offsetof(PmPolicyConfig, CStateLatency)), 6);
  C.AdjustSign = R.Get(Policy, "AdjustSign", C.AdjustSign);
  C.AdjustMagnitude = R.Get(Policy, "AdjustMagnitude", C.AdjustMagnitude);
  C.Command09Mode = R.Get(Policy, "Command09Mode", C.Command09Mode);
  C.PowerValueUnit = R.Get(Policy, "PowerValueUnit", C.PowerValueUnit);
  C.Mailbox27Setting = R.Get(Policy, "Mailbox27Setting", C.Mailbox27Setting);
  R.GetArray<uint8_t>(Policy, "TurboRatioLimits", Out.TurboRatioLimits, 4);
  *Out.LockSettings = R.Get(Policy, "LockSettings", *Out.LockSettings);

  const Json& Enables = R.Object(Policy, "PmFunctionEnables", {"Flags", "Flags2"});
  Out.FunctionEnables->Flags = R.Nested("PmFunctionEnables").Get(Enables, "Flags", Out.FunctionEnables->Flags);
  Out.FunctionEnables->Flags2 = R.Nested("PmFunctionEnables").Get(Enables, "Flags2", Out.FunctionEnables->Flags2);

  const Json& Custom = R.Object(Policy, "PmCustomRatioTable", {"Count", "Signature", "MaxRatio", "Ratios"});
  PolicyReader CR = R.Nested("PmCustomRatioTable");
  Out.CustomRatios->Count = CR.Get(Custom, "Count", Out.CustomRatios->Count);
  Out.CustomRatios->Signature = CR.Get(Custom, "Signature", Out.CustomRatios->Signature);
  Out.CustomRatios->MaxRatio = CR.Get(Custom, "MaxRatio", Out.CustomRatios->MaxRatio);
  CR.GetArray<uint16_t>(Custom, "Ratios", FieldBytes(*Out.CustomRatios, offsetof(PmCustomRatioTable, Ratios)), 16);

  const Json& Limits =
      R.Object(Policy, "PmPowerLimitSettings",
               {"PowerLimit1", "PowerLimit1Time", "PowerLimit2", "PowerLimitLock", "CtdpBootLevel", "CtdpLock",
                "CtdpAcpiTable", "PowerLimit3", "PowerLimit3Time", "PowerLimit3DutyCycle", "PowerLimit3Lock"});
  PolicyReader PL = R.Nested("PmPowerLimitSettings");
  PmPowerLimitSettings& L = *Out.PowerLimits;
  L.PowerLimit1 = PL.Get(Limits, "PowerLimit1", L.PowerLimit1);
  L.PowerLimit1Time = PL.Get(Limits, "PowerLimit1Time", L.PowerLimit1Time);
  L.PowerLimit2 = PL.Get(Limits, "PowerLimit2", L.PowerLimit2);
  L.PowerLimitLock = PL.Get(Limits, "PowerLimitLock", L.PowerLimitLock);
  L.CtdpBootLevel = PL.Get(Limits, "CtdpBootLevel", L.CtdpBootLevel);
  L.CtdpLock = PL.Get(Limits, "CtdpLock", L.CtdpLock);
  L.CtdpAcpiTable = PL.Get(Limits, "CtdpAcpiTable", L.CtdpAcpiTable);
  L.PowerLimit3 = PL.Get(Limits, "PowerLimit3", L.PowerLimit3);
  L.PowerLimit3Time = PL.Get(Limits, "PowerLimit3Time", L.PowerLimit3Time);
  L.PowerLimit3DutyCycle = PL.Get(Limits, "PowerLimit3DutyCycle", L.PowerLimit3DutyCycle);
  L.PowerLimit3Lock = PL.Get(Limits, "PowerLimit3Lock", L.PowerLimit3Lock);

  const Json& Ctdp = R.Object(Policy, "PmCtdpSettings", {"Mode", "LevelCount", "BootLevel", "Level"});
  PolicyReader CT = R.Nested("PmCtdpSettings");
  Out.CtdpSettings->Mode = CT.Get(Ctdp, "Mode", Out.CtdpSettings->Mode);
  Out.CtdpSettings->LevelCount = CT.Get(Ctdp, "LevelCount", Out.CtdpSettings->LevelCount);
  Out.CtdpSettings->BootLevel = CT.Get(Ctdp, "BootLevel", Out.CtdpSettings->BootLevel);
  if (Ctdp.contains("Level")) {
    const Json& Levels = Ctdp["Level"];
    if (!Levels.is_array() || Levels.size() > 3)
      ThrowProfileError(R.Prof, "policy.PmCtdpSettings.Level", "expected a list of at most 3 levels");
    for (size_t I = 0; I < Levels.size(); ++I) {
      std::string Key = "Level[" + std::to_string(I) + "]";
      PolicyReader LR = CT.Nested(Key.c_str());
      if (!Levels[I].is_object()) ThrowProfileError(R.Prof, "policy.PmCtdpSettings." + Key, "expected an object");
      CheckKeys(R.Prof, Levels[I], "policy.PmCtdpSettings." + Key,
                {"PowerLimit1", "PowerLimit2", "PowerLimit1Time", "TarRatio", "CtdpControl"});
      PmCtdpLevelSetting& Level = Out.CtdpSettings->Level[I];
      Level.PowerLimit1 = LR.Get(Levels[I], "PowerLimit1", Level.PowerLimit1);
      Level.PowerLimit2 = LR.Get(Levels[I], "PowerLimit2", Level.PowerLimit2);
      Level.PowerLimit1Time = LR.Get(Levels[I], "PowerLimit1Time", Level.PowerLimit1Time);
      Level.TarRatio = LR.Get(Levels[I], "TarRatio", Level.TarRatio);
      Level.CtdpControl = LR.Get(Levels[I], "CtdpControl", Level.CtdpControl);
    }
  }

  const Json& Thermal =
      R.Object(Policy, "PmThermalSettings", {"Flags", "MailboxByte1", "MailboxByte2", "MailboxByte3"});
  PolicyReader TH = R.Nested("PmThermalSettings");
  Out.ThermalSettings->Flags = TH.Get(Thermal, "Flags", Out.ThermalSettings->Flags);
  Out.ThermalSettings->MailboxByte1 = TH.Get(Thermal, "MailboxByte1", Out.ThermalSettings->MailboxByte1);
  Out.ThermalSettings->MailboxByte2 = TH.Get(Thermal, "MailboxByte2", Out.ThermalSettings->MailboxByte2);
  Out.ThermalSettings->MailboxByte3 = TH.Get(Thermal, "MailboxByte3", Out.ThermalSettings->MailboxByte3);
}

std::string HexString(uint64_t V) { return Hex(V); }

template <class T>
Json List(const uint8_t* Bytes, size_t N) {
  Json J = Json::array();
  for (size_t I = 0; I < N; ++I) {
    T V;
    std::memcpy(&V, Bytes + I * sizeof(T), sizeof(T));
    J.push_back(uint64_t(V));
  }
  return J;
}

}  // namespace

void AttachPmPolicy(Platform& P) {
  const Profile& Prof = P.BoardProfile();
  if (!Prof.Data.contains("policy")) return;
  const Json& Policy = Prof.Data["policy"];
  if (!Policy.is_object()) ThrowProfileError(Prof, "policy", "expected an object");
  CheckKeys(Prof, Policy, "policy",
            {"Revision", "PmFunctionEnables", "PmCustomRatioTable", "PmPowerLimitSettings", "PmCtdpSettings",
             "PmThermalSettings", "TurboRatioLimits", "LockSettings", "ResumeSwSmiValue", "PackageCStateLimit",
             "CStateLatencyUnit", "CStateLatency", "AdjustSign", "AdjustMagnitude", "Command09Mode", "PowerValueUnit",
             "Mailbox27Setting"});

  // Every record in one pool block below 4 GiB, each on a 16-byte boundary.
  const size_t OffConfig = Align16(sizeof(PmPolicyProtocol));
  const size_t OffEnables = OffConfig + Align16(sizeof(PmPolicyConfig));
  const size_t OffCustom = OffEnables + Align16(sizeof(PmFunctionEnables));
  const size_t OffLimits = OffCustom + Align16(sizeof(PmCustomRatioTable));
  const size_t OffTurbo = OffLimits + Align16(sizeof(PmPowerLimitSettings));
  const size_t OffLocks = OffTurbo + 16;
  const size_t OffCtdp = OffLocks + 16;
  const size_t OffThermal = OffCtdp + Align16(sizeof(PmCtdpSettings));
  const size_t Size = OffThermal + Align16(sizeof(PmThermalSettings));

  void* Block = nullptr;
  // A producer that cannot get memory publishes nothing (an injected allocation fault).
  if (EFI_ERROR(P.Core().Allocate(EfiBootServicesData, Size, &Block))) return;
  P.Core().Adopt(Block);
  std::memset(Block, 0, Size);
  auto* Base = static_cast<uint8_t*>(Block);

  auto R = std::make_unique<PmPolicyRecords>();
  R->Protocol = reinterpret_cast<PmPolicyProtocol*>(Base);
  R->Config = reinterpret_cast<PmPolicyConfig*>(Base + OffConfig);
  R->FunctionEnables = reinterpret_cast<PmFunctionEnables*>(Base + OffEnables);
  R->CustomRatios = reinterpret_cast<PmCustomRatioTable*>(Base + OffCustom);
  R->PowerLimits = reinterpret_cast<PmPowerLimitSettings*>(Base + OffLimits);
  R->TurboRatioLimits = Base + OffTurbo;
  R->LockSettings = Base + OffLocks;
  R->CtdpSettings = reinterpret_cast<PmCtdpSettings*>(Base + OffCtdp);
  R->ThermalSettings = reinterpret_cast<PmThermalSettings*>(Base + OffThermal);

  R->Protocol->Config = R->Config;
  R->Config->FunctionEnables = R->FunctionEnables;
  R->Config->CustomRatios = R->CustomRatios;
  R->Config->PowerLimits = R->PowerLimits;
  R->Config->TurboRatioLimits = R->TurboRatioLimits;
  R->Config->LockSettings = R->LockSettings;
  R->Config->CtdpSettings = R->CtdpSettings;
  R->Config->ThermalSettings = R->ThermalSettings;

  ReadPolicy(PolicyReader(Prof, "policy"), Policy, *R);
  R->Handle = P.Core().InstallPlatformProtocol(PmPolicyProtocolGuid, R->Protocol);
  P.Add(std::move(R));
}

PmPolicyRecords* FindPmPolicy(Platform& P) { return P.Find<PmPolicyRecords>(); }

Json PmPolicyToJson(const PmPolicyRecords& R) {
  PmPolicyConfig& C = *R.Config;
  Json J = Json::object();
  J["Revision"] = R.Protocol->Revision;
  J["PmFunctionEnables"] = {{"Flags", HexString(R.FunctionEnables->Flags)}, {"Flags2", R.FunctionEnables->Flags2}};
  J["PmCustomRatioTable"] = {
      {"Count", R.CustomRatios->Count},
      {"Signature", HexString(R.CustomRatios->Signature)},
      {"MaxRatio", R.CustomRatios->MaxRatio},
      {"Ratios", List<uint16_t>(FieldBytes(*R.CustomRatios, offsetof(PmCustomRatioTable, Ratios)), 16)}};
  const PmPowerLimitSettings& L = *R.PowerLimits;
  J["PmPowerLimitSettings"] = {{"PowerLimit1", L.PowerLimit1},         {"PowerLimit1Time", L.PowerLimit1Time},
                               {"PowerLimit2", L.PowerLimit2},         {"PowerLimitLock", L.PowerLimitLock},
                               {"CtdpBootLevel", L.CtdpBootLevel},     {"CtdpLock", L.CtdpLock},
                               {"CtdpAcpiTable", L.CtdpAcpiTable},     {"PowerLimit3", L.PowerLimit3},
                               {"PowerLimit3Time", L.PowerLimit3Time}, {"PowerLimit3DutyCycle", L.PowerLimit3DutyCycle},
                               {"PowerLimit3Lock", L.PowerLimit3Lock}};
  Json Levels = Json::array();
  for (const PmCtdpLevelSetting& Level : R.CtdpSettings->Level)
    Levels.push_back({{"PowerLimit1", Level.PowerLimit1},
                      {"PowerLimit2", Level.PowerLimit2},
                      {"PowerLimit1Time", Level.PowerLimit1Time},
                      {"TarRatio", Level.TarRatio},
                      {"CtdpControl", Level.CtdpControl}});
  J["PmCtdpSettings"] = {{"Mode", R.CtdpSettings->Mode},
                         {"LevelCount", R.CtdpSettings->LevelCount},
                         {"BootLevel", R.CtdpSettings->BootLevel},
                         {"Level", Levels}};
  J["PmThermalSettings"] = {{"Flags", HexString(R.ThermalSettings->Flags)},
                            {"MailboxByte1", R.ThermalSettings->MailboxByte1},
                            {"MailboxByte2", R.ThermalSettings->MailboxByte2},
                            {"MailboxByte3", R.ThermalSettings->MailboxByte3}};
  J["TurboRatioLimits"] = {R.TurboRatioLimits[0], R.TurboRatioLimits[1], R.TurboRatioLimits[2], R.TurboRatioLimits[3]};
  J["LockSettings"] = *R.LockSettings;
  J["ResumeSwSmiValue"] = C.ResumeSwSmiValue;
  J["PackageCStateLimit"] = C.PackageCStateLimit;
  J["CStateLatencyUnit"] = List<uint32_t>(FieldBytes(C, offsetof(PmPolicyConfig, CStateLatencyUnit)), 6);
  J["CStateLatency"] = List<uint16_t>(FieldBytes(C, offsetof(PmPolicyConfig, CStateLatency)), 6);
  J["AdjustSign"] = C.AdjustSign;
  J["AdjustMagnitude"] = C.AdjustMagnitude;
  J["Command09Mode"] = C.Command09Mode;
  J["PowerValueUnit"] = C.PowerValueUnit;
  J["Mailbox27Setting"] = C.Mailbox27Setting;
  return J;
}

}  // namespace sim
