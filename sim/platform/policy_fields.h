// The fields of PmPolicyProtocol's records by the names profiles and the
// report give them: one table per record, which the profile's "policy" parser
// reads and the report writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <string_view>

#include "interfaces/coretune/pm_policy.h"

namespace sim {

struct PolicyField {
  const char* Name;
  size_t Offset;  // in the record
  uint8_t Width;  // bytes of one value: 1, 2 or 4
  uint8_t Count;  // 1, or the length of a list
  bool Hex;       // the report writes it as a hex string
};

#define SIM_POLICY_FIELD(Record, Member, Hex) {#Member, offsetof(Record, Member), sizeof(Record::Member), 1, Hex}
#define SIM_POLICY_LIST(Record, Member, Element) \
  {#Member, offsetof(Record, Member), sizeof(Element), sizeof(Record::Member) / sizeof(Element), false}

inline const std::vector<PolicyField> kFunctionEnablesFields = {
    SIM_POLICY_FIELD(PmFunctionEnables, Flags, true),
    SIM_POLICY_FIELD(PmFunctionEnables, Flags2, false),
};

inline const std::vector<PolicyField> kCustomRatioFields = {
    SIM_POLICY_FIELD(PmCustomRatioTable, Count, false),
    SIM_POLICY_FIELD(PmCustomRatioTable, Signature, true),
    SIM_POLICY_FIELD(PmCustomRatioTable, MaxRatio, false),
    SIM_POLICY_LIST(PmCustomRatioTable, Ratios, uint16_t),
};

inline const std::vector<PolicyField> kPowerLimitFields = {
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimit1, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimit1Time, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimit2, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimitLock, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, CtdpBootLevel, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, CtdpLock, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, CtdpAcpiTable, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimit3, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimit3Time, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimit3DutyCycle, false),
    SIM_POLICY_FIELD(PmPowerLimitSettings, PowerLimit3Lock, false),
};

// PmCtdpSettings' own fields; its "Level" list holds PmCtdpLevelSetting records.
inline const std::vector<PolicyField> kCtdpFields = {
    SIM_POLICY_FIELD(PmCtdpSettings, Mode, false),
    SIM_POLICY_FIELD(PmCtdpSettings, LevelCount, false),
    SIM_POLICY_FIELD(PmCtdpSettings, BootLevel, false),
};

inline const std::vector<PolicyField> kCtdpLevelFields = {
    SIM_POLICY_FIELD(PmCtdpLevelSetting, PowerLimit1, false),
    SIM_POLICY_FIELD(PmCtdpLevelSetting, PowerLimit2, false),
    SIM_POLICY_FIELD(PmCtdpLevelSetting, PowerLimit1Time, false),
    SIM_POLICY_FIELD(PmCtdpLevelSetting, TarRatio, false),
    SIM_POLICY_FIELD(PmCtdpLevelSetting, CtdpControl, false),
};

inline const std::vector<PolicyField> kThermalFields = {
    SIM_POLICY_FIELD(PmThermalSettings, Flags, true),
    SIM_POLICY_FIELD(PmThermalSettings, MailboxByte1, false),
    SIM_POLICY_FIELD(PmThermalSettings, MailboxByte2, false),
    SIM_POLICY_FIELD(PmThermalSettings, MailboxByte3, false),
};

// PmPolicyConfig's own fields (the records it points to have tables of their own).
inline const std::vector<PolicyField> kConfigFields = {
    SIM_POLICY_FIELD(PmPolicyConfig, ResumeSwSmiValue, false),
    SIM_POLICY_FIELD(PmPolicyConfig, PackageCStateLimit, false),
    SIM_POLICY_LIST(PmPolicyConfig, CStateLatencyUnit, uint32_t),
    SIM_POLICY_LIST(PmPolicyConfig, CStateLatency, uint16_t),
    SIM_POLICY_FIELD(PmPolicyConfig, AdjustSign, false),
    SIM_POLICY_FIELD(PmPolicyConfig, AdjustMagnitude, false),
    SIM_POLICY_FIELD(PmPolicyConfig, Command09Mode, false),
    SIM_POLICY_FIELD(PmPolicyConfig, PowerValueUnit, false),
    SIM_POLICY_FIELD(PmPolicyConfig, Mailbox27Setting, false),
};

#undef SIM_POLICY_FIELD
#undef SIM_POLICY_LIST

// The names of a table, for a key check.
inline std::vector<std::string_view> PolicyFieldNames(const std::vector<PolicyField>& Fields,
                                                      std::vector<std::string_view> Extra = {}) {
  for (const PolicyField& F : Fields) Extra.push_back(F.Name);
  return Extra;
}

}  // namespace sim
