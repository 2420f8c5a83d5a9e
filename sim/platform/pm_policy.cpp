/*
 * Lays the profile's policy out in simulated pool memory, publishes it as a protocol and reports
 * it as JSON. Publish computes the offsets, allocates one block, points PmPolicyRecords into it,
 * fills the records and installs the protocol last. PmPolicyToJson later reads through those same
 * pointers, so it shows the values as they stand at that moment, including what a driver wrote
 * back. The field tables drive the report, so a field missing from them is not shown.
 */
#include "sim/platform/pm_policy.h"

#include <cstring>

#include "sim/platform/policy_fields.h"

namespace sim {

namespace {

// Rounds up to a multiple of 16: 20 becomes 35 & ~15 = 32, and 32 stays 32.
constexpr size_t Align16(size_t N) { return (N + 15) & ~size_t(15); }

// Width must not exceed 8, the size of V. Bytes that are not copied stay zero, so 34 12 with Width
// 2 gives 0x1234. Copying also spares the field any alignment demand.
uint64_t Value(const uint8_t* At, unsigned Width) {
  uint64_t V = 0;
  std::memcpy(&V, At, Width);  // little-endian, as the records are laid out
  return V;
}

// A record as its field table names it.
Json RecordToJson(const void* Record, const std::vector<PolicyField>& Fields) {
  auto* Bytes = static_cast<const uint8_t*>(Record);
  Json J = Json::object();
  for (const PolicyField& F : Fields) {
    const uint8_t* At = Bytes + F.Offset;
    // Lists are written as plain numbers whatever Hex says; only single values honour it.
    if (F.Count > 1) {
      Json List = Json::array();
      for (unsigned I = 0; I < F.Count; ++I) List.push_back(Value(At + I * F.Width, F.Width));
      J[F.Name] = List;
    } else {
      J[F.Name] = F.Hex ? Json(Hex(Value(At, F.Width))) : Json(Value(At, F.Width));
    }
  }
  return J;
}

}  // namespace

std::unique_ptr<PmPolicyRecords> PmPolicyRecords::Publish(Platform& P, const PolicyConfig& C) {
  // Every record in one pool block below 4 GiB, each on a 16-byte boundary.
  const size_t OffConfig = Align16(sizeof(PmPolicyProtocol));
  const size_t OffEnables = OffConfig + Align16(sizeof(PmPolicyConfig));
  const size_t OffCustom = OffEnables + Align16(sizeof(PmFunctionEnables));
  const size_t OffLimits = OffCustom + Align16(sizeof(PmCustomRatioTable));
  const size_t OffTurbo = OffLimits + Align16(sizeof(PmPowerLimitSettings));
  // The turbo limits and the lock byte get a full 16-byte slot each, which keeps the next offset
  // aligned.
  const size_t OffLocks = OffTurbo + 16;
  const size_t OffCtdp = OffLocks + 16;
  const size_t OffThermal = OffCtdp + Align16(sizeof(PmCtdpSettings));
  const size_t Size = OffThermal + Align16(sizeof(PmThermalSettings));

  void* Block = nullptr;
  // Leaves before anything is installed, so a failed allocation has no half-published policy to
  // undo.
  if (EFI_ERROR(P.Core().Allocate(EfiBootServicesData, Size, &Block))) return nullptr;
  P.Core().Adopt(Block);
  std::memset(Block, 0, Size);
  auto* Base = static_cast<uint8_t*>(Block);

  // The object holds only pointers into the block; it does not free the block when destroyed.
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

  R->Protocol->Revision = C.Revision;
  R->Protocol->Config = R->Config;
  PmPolicyConfig& Config = *R->Config;
  // Copies the whole structure, its pointers included, so the pointers into the block must be set
  // after it. The other way round, the profile's own values would overwrite them.
  Config = C.Settings;
  Config.FunctionEnables = R->FunctionEnables;
  Config.CustomRatios = R->CustomRatios;
  Config.PowerLimits = R->PowerLimits;
  Config.TurboRatioLimits = R->TurboRatioLimits;
  Config.LockSettings = R->LockSettings;
  Config.CtdpSettings = R->CtdpSettings;
  Config.ThermalSettings = R->ThermalSettings;
  *R->FunctionEnables = C.FunctionEnables;
  *R->CustomRatios = C.CustomRatios;
  *R->PowerLimits = C.PowerLimits;
  // The size comes from the profile data and must stay within the 16-byte slot, or the copy would
  // run into LockSettings.
  std::memcpy(R->TurboRatioLimits, C.TurboRatioLimits.data(), C.TurboRatioLimits.size());
  *R->LockSettings = C.LockSettings;
  *R->CtdpSettings = C.CtdpSettings;
  *R->ThermalSettings = C.ThermalSettings;

  // Installed once every record is filled, so whoever finds the protocol sees complete data.
  R->Handle = P.Core().InstallPlatformProtocol(PM_POLICY_PROTOCOL_GUID, R->Protocol);
  return R;
}

PmPolicyRecords* FindPmPolicy(Platform& P) { return P.Find<PmPolicyRecords>(); }

Json PmPolicyToJson(const PmPolicyRecords& R) {
  Json J = Json::object();
  J["Revision"] = R.Protocol->Revision;
  J["PmFunctionEnables"] = RecordToJson(R.FunctionEnables, kFunctionEnablesFields);
  J["PmCustomRatioTable"] = RecordToJson(R.CustomRatios, kCustomRatioFields);
  J["PmPowerLimitSettings"] = RecordToJson(R.PowerLimits, kPowerLimitFields);
  Json Levels = Json::array();
  for (const PmCtdpLevelSetting& Level : R.CtdpSettings->Level) Levels.push_back(RecordToJson(&Level, kCtdpLevelFields));
  J["PmCtdpSettings"] = RecordToJson(R.CtdpSettings, kCtdpFields);
  // Must follow the assignment above, which replaces the whole object and would drop a Level list
  // added earlier.
  J["PmCtdpSettings"]["Level"] = Levels;
  J["PmThermalSettings"] = RecordToJson(R.ThermalSettings, kThermalFields);
  J["TurboRatioLimits"] = {R.TurboRatioLimits[0], R.TurboRatioLimits[1], R.TurboRatioLimits[2], R.TurboRatioLimits[3]};
  J["LockSettings"] = *R.LockSettings;
  // Merges PmPolicyConfig's own fields into the top level beside the records. update overwrites
  // equal keys, so a new field there must not share a name with one set above.
  J.update(RecordToJson(R.Config, kConfigFields));
  return J;
}

}  // namespace sim
