// "policy": the records of PmPolicyProtocol, field by field; each field must fit
// the width its record gives it.
#include <cstring>

#include "sim/platform/config_parsers.h"

namespace sim {

namespace {

// Reads the fields of one object of the policy; Base is its key path.
class PolicyReader {
 public:
  PolicyReader(const ProfileReader& R, std::string Base) : R(R), Base(std::move(Base)) {}

  // The records are packed, so fields are passed and returned by value.
  template <class T>
  T Get(const Json& Object, const char* Key, T Current) const {
    if (!Object.contains(Key)) return Current;
    return Number<T>(Object[Key], Path(Key));
  }

  // Dest is the array's first byte (inside a packed record, or not).
  template <class T>
  void GetArray(const Json& Object, const char* Key, void* Dest, size_t N) const {
    if (!Object.contains(Key)) return;
    const Json& A = Object[Key];
    std::string P = Path(Key);
    if (!A.is_array() || A.size() > N) R.Fail(P, "expected a list of at most " + std::to_string(N) + " numbers");
    for (size_t I = 0; I < A.size(); ++I) {
      T V = Number<T>(A[I], P + "[" + std::to_string(I) + "]");
      std::memcpy(static_cast<uint8_t*>(Dest) + I * sizeof(T), &V, sizeof(T));
    }
  }

  // The object under Key (an empty one when absent), its keys checked.
  const Json& Object(const Json& Parent, const char* Key, std::initializer_list<const char*> Allowed) const {
    static const Json Empty = Json::object();
    if (!Parent.contains(Key)) return Empty;
    const Json& O = Parent[Key];
    if (!O.is_object()) R.Fail(Path(Key), "expected an object");
    R.Keys(O, Path(Key), Allowed);
    return O;
  }

  PolicyReader Nested(const std::string& Key) const { return PolicyReader(R, Path(Key)); }
  const ProfileReader& Profile() const { return R; }

 private:
  std::string Path(const std::string& Key) const { return Base + "." + Key; }

  template <class T>
  T Number(const Json& Value, const std::string& P) const {
    return R.Unsigned<T>(Value, P, "does not fit in " + std::to_string(8 * sizeof(T)) + " bits");
  }

  const ProfileReader& R;
  std::string Base;
};

template <class Record>
uint8_t* FieldBytes(Record& Rec, size_t Offset) {
  return reinterpret_cast<uint8_t*>(&Rec) + Offset;
}

void ReadFunctionEnables(const PolicyReader& R, const Json& Policy, PmFunctionEnables& E) {
  const Json& Enables = R.Object(Policy, "PmFunctionEnables", {"Flags", "Flags2"});
  PolicyReader FE = R.Nested("PmFunctionEnables");
  E.Flags = FE.Get(Enables, "Flags", E.Flags);
  E.Flags2 = FE.Get(Enables, "Flags2", E.Flags2);
}

void ReadCustomRatios(const PolicyReader& R, const Json& Policy, PmCustomRatioTable& T) {
  const Json& Custom = R.Object(Policy, "PmCustomRatioTable", {"Count", "Signature", "MaxRatio", "Ratios"});
  PolicyReader CR = R.Nested("PmCustomRatioTable");
  T.Count = CR.Get(Custom, "Count", T.Count);
  T.Signature = CR.Get(Custom, "Signature", T.Signature);
  T.MaxRatio = CR.Get(Custom, "MaxRatio", T.MaxRatio);
  CR.GetArray<uint16_t>(Custom, "Ratios", FieldBytes(T, offsetof(PmCustomRatioTable, Ratios)), 16);
}

void ReadPowerLimits(const PolicyReader& R, const Json& Policy, PmPowerLimitSettings& L) {
  const Json& Limits =
      R.Object(Policy, "PmPowerLimitSettings",
               {"PowerLimit1", "PowerLimit1Time", "PowerLimit2", "PowerLimitLock", "CtdpBootLevel", "CtdpLock",
                "CtdpAcpiTable", "PowerLimit3", "PowerLimit3Time", "PowerLimit3DutyCycle", "PowerLimit3Lock"});
  PolicyReader PL = R.Nested("PmPowerLimitSettings");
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
}

void ReadCtdp(const PolicyReader& R, const Json& Policy, PmCtdpSettings& S) {
  const Json& Ctdp = R.Object(Policy, "PmCtdpSettings", {"Mode", "LevelCount", "BootLevel", "Level"});
  PolicyReader CT = R.Nested("PmCtdpSettings");
  S.Mode = CT.Get(Ctdp, "Mode", S.Mode);
  S.LevelCount = CT.Get(Ctdp, "LevelCount", S.LevelCount);
  S.BootLevel = CT.Get(Ctdp, "BootLevel", S.BootLevel);
  if (!Ctdp.contains("Level")) return;
  const Json& Levels = Ctdp["Level"];
  const ProfileReader& P = R.Profile();
  if (!Levels.is_array() || Levels.size() > 3)
    P.Fail("policy.PmCtdpSettings.Level", "expected a list of at most 3 levels");
  for (size_t I = 0; I < Levels.size(); ++I) {
    std::string Key = "Level[" + std::to_string(I) + "]";
    if (!Levels[I].is_object()) P.Fail("policy.PmCtdpSettings." + Key, "expected an object");
    P.Keys(Levels[I], "policy.PmCtdpSettings." + Key,
           {"PowerLimit1", "PowerLimit2", "PowerLimit1Time", "TarRatio", "CtdpControl"});
    PolicyReader LR = CT.Nested(Key);
    PmCtdpLevelSetting& Level = S.Level[I];
    Level.PowerLimit1 = LR.Get(Levels[I], "PowerLimit1", Level.PowerLimit1);
    Level.PowerLimit2 = LR.Get(Levels[I], "PowerLimit2", Level.PowerLimit2);
    Level.PowerLimit1Time = LR.Get(Levels[I], "PowerLimit1Time", Level.PowerLimit1Time);
    Level.TarRatio = LR.Get(Levels[I], "TarRatio", Level.TarRatio);
    Level.CtdpControl = LR.Get(Levels[I], "CtdpControl", Level.CtdpControl);
  }
}

void ReadThermal(const PolicyReader& R, const Json& Policy, PmThermalSettings& T) {
  const Json& Thermal =
      R.Object(Policy, "PmThermalSettings", {"Flags", "MailboxByte1", "MailboxByte2", "MailboxByte3"});
  PolicyReader TH = R.Nested("PmThermalSettings");
  T.Flags = TH.Get(Thermal, "Flags", T.Flags);
  T.MailboxByte1 = TH.Get(Thermal, "MailboxByte1", T.MailboxByte1);
  T.MailboxByte2 = TH.Get(Thermal, "MailboxByte2", T.MailboxByte2);
  T.MailboxByte3 = TH.Get(Thermal, "MailboxByte3", T.MailboxByte3);
}

}  // namespace

std::optional<PolicyConfig> ParsePolicyConfig(const ProfileReader& Reader, const Json& Profile) {
  if (!Profile.contains("policy")) return std::nullopt;
  const Json& Policy = Profile["policy"];
  if (!Policy.is_object()) Reader.Fail("policy", "expected an object");
  Reader.Keys(Policy, "policy",
              {"Revision", "PmFunctionEnables", "PmCustomRatioTable", "PmPowerLimitSettings", "PmCtdpSettings",
               "PmThermalSettings", "TurboRatioLimits", "LockSettings", "ResumeSwSmiValue", "PackageCStateLimit",
               "CStateLatencyUnit", "CStateLatency", "AdjustSign", "AdjustMagnitude", "Command09Mode", "PowerValueUnit",
               "Mailbox27Setting"});
  PolicyReader R(Reader, "policy");
  PolicyConfig C;
  C.Revision = R.Get(Policy, "Revision", C.Revision);
  C.ResumeSwSmiValue = R.Get(Policy, "ResumeSwSmiValue", C.ResumeSwSmiValue);
  C.PackageCStateLimit = R.Get(Policy, "PackageCStateLimit", C.PackageCStateLimit);
  R.GetArray<uint32_t>(Policy, "CStateLatencyUnit", C.CStateLatencyUnit.data(), C.CStateLatencyUnit.size());
  R.GetArray<uint16_t>(Policy, "CStateLatency", C.CStateLatency.data(), C.CStateLatency.size());
  C.AdjustSign = R.Get(Policy, "AdjustSign", C.AdjustSign);
  C.AdjustMagnitude = R.Get(Policy, "AdjustMagnitude", C.AdjustMagnitude);
  C.Command09Mode = R.Get(Policy, "Command09Mode", C.Command09Mode);
  C.PowerValueUnit = R.Get(Policy, "PowerValueUnit", C.PowerValueUnit);
  C.Mailbox27Setting = R.Get(Policy, "Mailbox27Setting", C.Mailbox27Setting);
  R.GetArray<uint8_t>(Policy, "TurboRatioLimits", C.TurboRatioLimits.data(), C.TurboRatioLimits.size());
  C.LockSettings = R.Get(Policy, "LockSettings", C.LockSettings);
  ReadFunctionEnables(R, Policy, C.FunctionEnables);
  ReadCustomRatios(R, Policy, C.CustomRatios);
  ReadPowerLimits(R, Policy, C.PowerLimits);
  ReadCtdp(R, Policy, C.CtdpSettings);
  ReadThermal(R, Policy, C.ThermalSettings);
  return C;
}

}  // namespace sim
