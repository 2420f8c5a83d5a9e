// The policy producer: the profile's "policy" laid out at the record offsets
// the driver reads, refused when a value does not fit, and reported back in
// the same form.
#include "sim/platform/pm_policy.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/common/sim_fixture.h"

namespace {

// Neighbouring fields get different values where possible, such as 680, 840 and 900 for the three
// power limits, so that a field stored at another's offset shows up. Hexadecimal values are
// strings because JSON has no hexadecimal numbers.
const char* const kPolicy = R"({"extends": "desktop-306c3", "policy": {
  "Revision": 6,
  "PmFunctionEnables": {"Flags": "0x8000A003", "Flags2": 1},
  "PmCustomRatioTable": {"Count": 3, "Signature": "0x306C3", "MaxRatio": 40, "Ratios": [40, 30, 20]},
  "PmPowerLimitSettings": {"PowerLimit1": 680, "PowerLimit1Time": 28, "PowerLimit2": 840, "PowerLimitLock": 1,
                           "CtdpBootLevel": 2, "CtdpLock": 1, "CtdpAcpiTable": 1, "PowerLimit3": 900,
                           "PowerLimit3Time": 10, "PowerLimit3DutyCycle": 25, "PowerLimit3Lock": 1},
  "PmCtdpSettings": {"Mode": 1, "LevelCount": 2, "BootLevel": 1,
                     "Level": [{"PowerLimit1": 35, "PowerLimit2": 45, "PowerLimit1Time": 28, "TarRatio": 29,
                                "CtdpControl": 1}, {"PowerLimit1": 25, "TarRatio": 19, "CtdpControl": 2}]},
  "PmThermalSettings": {"Flags": "0x1E3", "MailboxByte1": 17, "MailboxByte2": 18, "MailboxByte3": 19},
  "TurboRatioLimits": [42, 41, 40, 39], "LockSettings": 5, "ResumeSwSmiValue": "0x4D",
  "PackageCStateLimit": 254, "CStateLatencyUnit": [1, 2, 3, 4, 5, 0], "CStateLatency": [100, 200, 300, 400, 500, 600],
  "AdjustSign": 1, "AdjustMagnitude": 7, "Command09Mode": 2, "PowerValueUnit": 1, "Mailbox27Setting": 3}})";

// Copies the bytes out instead of casting the pointer, so neither alignment nor the record's real
// type matters. T must be trivially copyable and may itself be a pointer, which is how the tests
// step from one record to the next. Offset counts bytes, and the caller must keep the read inside
// the record.
template <class T>
T At(const void* Record, size_t Offset) {
  T V;
  std::memcpy(&V, static_cast<const uint8_t*>(Record) + Offset, sizeof V);
  return V;
}

// Offsets are written as plain numbers, not taken from the record structs, so a change in struct
// layout fails here even if producer and structs still agree with each other.
TEST(PmPolicyProducer, FieldsLandAtTheRecordOffsets) {
  auto P = simtest::MakePlatform(kPolicy);
  auto* Published = static_cast<const uint8_t*>(P->Core().Find(PM_POLICY_PROTOCOL_GUID));
  ASSERT_NE(Published, nullptr);
  EXPECT_LT(reinterpret_cast<uint64_t>(Published), 1ull << 32);
  EXPECT_EQ(Published[0], 6);
  // The published record points to the configuration record at offset 16, and that one holds
  // pointers to the sub-records at 0, 8, 16, 32, 40, 48 and 104.
  auto* Config = At<const uint8_t*>(Published, 16);
  ASSERT_NE(Config, nullptr);
  EXPECT_EQ(Config[24], 0x4D);
  EXPECT_EQ(At<uint32_t>(Config, 56), 254u);
  // Six 32-bit units start at 60, so index 4 is at 76. They end at 84, where the six 16-bit
  // latencies begin; index 5 of those is at 94, and 96 is the next field.
  EXPECT_EQ(At<uint32_t>(Config, 60 + 4 * 4), 5u);
  EXPECT_EQ(At<uint16_t>(Config, 84 + 2 * 5), 600);
  EXPECT_EQ(Config[96], 1);
  EXPECT_EQ(Config[97], 7);
  EXPECT_EQ(Config[98], 2);
  EXPECT_EQ(At<uint32_t>(Config, 112), 1u);
  EXPECT_EQ(Config[116], 3);

  auto* Enables = At<const uint8_t*>(Config, 0);
  EXPECT_EQ(At<uint32_t>(Enables, 0), 0x8000A003u);
  EXPECT_EQ(Enables[4], 1);
  auto* Custom = At<const uint8_t*>(Config, 8);
  EXPECT_EQ(Custom[0], 3);
  EXPECT_EQ(At<uint32_t>(Custom, 4), 0x306C3u);
  EXPECT_EQ(At<uint16_t>(Custom, 8), 40);
  // The ratios are 16-bit values from offset 10, right after MaxRatio at 8, so the third is at 14.
  EXPECT_EQ(At<uint16_t>(Custom, 10 + 2 * 2), 20);
  auto* Limits = At<const uint8_t*>(Config, 16);
  EXPECT_EQ(At<uint16_t>(Limits, 0), 680);
  EXPECT_EQ(At<uint32_t>(Limits, 4), 28u);
  EXPECT_EQ(At<uint16_t>(Limits, 8), 840);
  EXPECT_EQ(Limits[10], 1);
  EXPECT_EQ(Limits[23], 2);
  EXPECT_EQ(Limits[24], 1);
  EXPECT_EQ(Limits[25], 1);
  EXPECT_EQ(At<uint16_t>(Limits, 28), 900);
  EXPECT_EQ(At<uint32_t>(Limits, 32), 10u);
  EXPECT_EQ(Limits[36], 25);
  EXPECT_EQ(Limits[37], 1);
  auto* Turbo = At<const uint8_t*>(Config, 32);
  EXPECT_EQ(Turbo[0], 42);
  EXPECT_EQ(Turbo[3], 39);
  // LockSettings is reached through a pointer to a single byte, unlike the plain values around it
  // in the configuration record.
  EXPECT_EQ(*At<const uint8_t*>(Config, 40), 5);
  auto* Ctdp = At<const uint8_t*>(Config, 48);
  EXPECT_EQ(Ctdp[0], 1);
  EXPECT_EQ(Ctdp[1], 2);
  EXPECT_EQ(Ctdp[2], 1);
  EXPECT_EQ(At<uint16_t>(Ctdp, 4), 35);
  EXPECT_EQ(At<uint16_t>(Ctdp, 6), 45);
  EXPECT_EQ(Ctdp[8], 28);
  EXPECT_EQ(Ctdp[9], 29);
  EXPECT_EQ(Ctdp[10], 1);
  // Level entries are 8 bytes apart: the first starts at 4 and this one at 12, so TarRatio moves
  // from 9 to 17 and CtdpControl from 10 to 18.
  EXPECT_EQ(At<uint16_t>(Ctdp, 12), 25);
  EXPECT_EQ(Ctdp[17], 19);
  EXPECT_EQ(Ctdp[18], 2);
  auto* Thermal = At<const uint8_t*>(Config, 104);
  EXPECT_EQ(At<uint16_t>(Thermal, 0), 0x1E3);
  // The mailbox values are stored 32 bits wide despite their names, the first at 4 and the third
  // at 12.
  EXPECT_EQ(At<uint32_t>(Thermal, 4), 17u);
  EXPECT_EQ(At<uint32_t>(Thermal, 12), 19u);
}

TEST(PmPolicyProducer, ReportedPolicyFeedsBackUnchanged) {
  auto First = simtest::MakePlatform(kPolicy);
  sim::PmPolicyRecords* A = sim::FindPmPolicy(*First);
  ASSERT_NE(A, nullptr);
  // The profile said 1, so a report built from the profile text instead of the live record would
  // show up below.
  A->CtdpSettings->BootLevel = 0;  // a write-back, as the driver would make
  sim::Json Again = {{"extends", "desktop-306c3"}, {"policy", sim::PmPolicyToJson(*A)}};
  auto Second = simtest::MakePlatform(Again.dump());
  sim::PmPolicyRecords* B = sim::FindPmPolicy(*Second);
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(sim::PmPolicyToJson(*A), sim::PmPolicyToJson(*B));
  EXPECT_EQ(B->CtdpSettings->BootLevel, 0);
  // The JSON comparison sees only what the report contains; comparing raw bytes also catches a
  // field that the report leaves out.
  EXPECT_EQ(std::memcmp(A->PowerLimits, B->PowerLimits, sizeof(PmPowerLimitSettings)), 0);
  EXPECT_EQ(std::memcmp(A->CtdpSettings, B->CtdpSettings, sizeof(PmCtdpSettings)), 0);
}

// The numeric cases are one past the field width: 256 for 8 bits, 65536 for 16 and 0x100000000 for
// 32. The array cases hold more entries than the record takes, and the last two use a key unknown
// at that level.
TEST(PmPolicyProducer, MalformedPolicyNamesTheKey) {
  struct Case {
    const char* Policy;
    const char* Key;
  } Cases[] = {
      {R"({"Revision": 256})", "policy.Revision"},
      {R"({"PmPowerLimitSettings": {"PowerLimit1": 65536}})", "policy.PmPowerLimitSettings.PowerLimit1"},
      {R"({"PmFunctionEnables": {"Flags": "0x100000000"}})", "policy.PmFunctionEnables.Flags"},
      {R"({"TurboRatioLimits": [1, 2, 3, 4, 5]})", "policy.TurboRatioLimits"},
      {R"({"PmCtdpSettings": {"Level": [{}, {}, {}, {}]}})", "policy.PmCtdpSettings.Level"},
      {R"({"PmThermalSettings": {"Flag": 1}})", "policy.PmThermalSettings"},
      {R"({"PowerLimit1": 1})", "policy"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Policy);
    std::string Text = std::string(R"({"extends": "desktop-306c3", "policy": )") + C.Policy + "}";
    try {
      simtest::MakePlatform(Text);
      ADD_FAILURE() << "accepted";
    } catch (const sim::ProfileError& E) {
      // Only the start of the key has to match, so an error may name a deeper key:
      // "policy.PmThermalSettings" also accepts a path ending in the unknown field.
      EXPECT_EQ(E.Key.rfind(C.Key, 0), 0u) << E.what();
    }
  }
}

// Without the key both lookups give null, so a caller must check before using the records.
TEST(PmPolicyProducer, NoPolicyKeyPublishesNothing) {
  auto P = simtest::MakePlatform(simtest::MinimalProfile());
  EXPECT_EQ(P->Core().Find(PM_POLICY_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(sim::FindPmPolicy(*P), nullptr);
}

}  // namespace
