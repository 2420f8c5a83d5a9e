// Capability discovery: PmFeatureFlags from register contents, the policy
// mask, the processor globals' arithmetic and the custom ratio copy.
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

// Each test sets CPUID leaves, MSRs or policy fields on a booted simulated board, runs one driver
// routine through AsDriver, and compares what it left in gCoreTune, the NVS area or the policy
// itself. Booting fills the simulated processor from a profile, so inputs are always set after
// Boot and PrepareDriverState; set earlier, they would be overwritten. Most tests are tables of
// cases that boot again for each row, which keeps results of one row out of the next.
class CapabilitiesTest : public CoreTuneFixture {
 protected:
  // A processor reporting nothing, so each case names exactly what it has.
  void BootBareProcessor() {
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    // Cleared after the boot, because the profile's own values would otherwise add flags that the
    // case does not name.
    for (uint32_t Leaf : {CPUID_VERSION_INFO, CPUID_MONITOR_MWAIT, CPUID_THERMAL_POWER}) SetCpuid(Leaf, {});
    for (uint32_t Index : {MSR_CORE_THREAD_COUNT, MSR_PLATFORM_INFO, IA32_MISC_ENABLE}) SetMsr(Index, 0);
  }

  // Fields default to zero, so a case names just the bits it is about and the rest of the
  // processor reports nothing.
  struct Registers {
    uint32_t Leaf1Ecx = 0, Leaf1Edx = 0, Leaf5Ecx = 0, Leaf5Edx = 0, Leaf6Eax = 0;
    uint64_t ThreadCount = 0, PlatformInfo = 0, MiscEnable = 0;
  };

  // Runs detection on a processor described by R and returns the resulting flags. It boots again
  // on each call, so no flag survives from an earlier case.
  uint32_t Detect(const Registers& R) {
    BootBareProcessor();
    sim::CpuidValue Leaf1{0x306C3, 0, R.Leaf1Ecx, R.Leaf1Edx};
    SetCpuid(CPUID_VERSION_INFO, Leaf1);
    SetCpuid(CPUID_MONITOR_MWAIT, {0, 0, R.Leaf5Ecx, R.Leaf5Edx});
    SetCpuid(CPUID_THERMAL_POWER, {R.Leaf6Eax, 0, 0, 0});
    SetMsr(MSR_CORE_THREAD_COUNT, R.ThreadCount);
    SetMsr(MSR_PLATFORM_INFO, R.PlatformInfo);
    SetMsr(IA32_MISC_ENABLE, R.MiscEnable);
    // The driver keeps its own copy of leaf 1, and SetCpuid changes only the simulated processor.
    // Without this refresh the copy would not agree with the leaf that the case describes.
    uint32_t* Cpuid1 = gCoreTune.Cpuid1Registers;
    Cpuid1[0] = Leaf1.Eax, Cpuid1[1] = Leaf1.Ebx, Cpuid1[2] = Leaf1.Ecx, Cpuid1[3] = Leaf1.Edx;
    AsDriver([] { DetectFeatureFlags(); });
    return Nvs()->PmFeatureFlags;
  }
};

// Detection always adds TStates and PowerCtlBit18.
constexpr uint32_t Always = PmfTStates | PmfPowerCtlBit18;

// Leaf 5 EDX holds one four-bit sub-state count per C-state, and these helpers place a count in
// its field. N must stay below 16: C1Count(16) would be 0x100, the same as C3Count(1).
constexpr uint32_t C1Count(uint32_t N) { return N << 4; }
constexpr uint32_t C3Count(uint32_t N) { return N << 8; }
constexpr uint32_t C6Count(uint32_t N) { return N << 12; }
constexpr uint32_t C7Count(uint32_t N) { return N << 16; }

// The rows show which flags depend on others. C3 is dropped unless C1 is present, while C6 and C7
// stand alone. MWAIT extensions need both the MONITOR bit and the leaf 5 bit. The thread count
// 0xFFFF0002 counts as two, since the upper half is not part of it. With all ones the C7 count is
// 15, outside the range 1 to 4, so the C7 flags are missing from an otherwise full set of 22.
TEST_F(CapabilitiesTest, FeatureFlagsFollowTheProcessor) {
  struct Case {
    const char* Name;
    Registers R;
    uint32_t Expected;
  } Cases[] = {
      {"nothing reported", {}, Always},
      {"one C1 sub-state", {.Leaf5Edx = C1Count(1)}, Always | PmfC1},
      {"two C1 sub-states add C1E", {.Leaf5Edx = C1Count(2)}, Always | PmfC1 | PmfC1E},
      {"C3 without C1 is dropped", {.Leaf5Edx = C3Count(1)}, Always},
      {"C3 with C1", {.Leaf5Edx = C1Count(1) | C3Count(1)}, Always | PmfC1 | PmfC3},
      {"one C6 sub-state", {.Leaf5Edx = C6Count(1)}, Always | PmfC6},
      {"two C6 sub-states", {.Leaf5Edx = C6Count(2)}, Always | PmfC6 | PmfC6Sub1},
      {"C7 count 1", {.Leaf5Edx = C7Count(1)}, Always | PmfC7},
      {"C7 count 2", {.Leaf5Edx = C7Count(2)}, Always | PmfC7 | PmfC7Sub1},
      {"C7 count 3", {.Leaf5Edx = C7Count(3)}, Always | PmfC7 | PmfC7Sub2 | PmfC7Sub1},
      {"C7 count 4", {.Leaf5Edx = C7Count(4)}, Always | PmfC7 | PmfC7Sub2 | PmfC7Sub1 | PmfC7Sub3},
      {"C7 count 5 is not understood", {.Leaf5Edx = C7Count(5)}, Always},
      {"C8 brings DeepCStates", {.Leaf5Edx = 1u << 20}, Always | PmfC8 | PmfDeepCStates},
      {"C9 brings DeepCStates", {.Leaf5Edx = 1u << 24}, Always | PmfC9 | PmfDeepCStates},
      {"C10 brings DeepCStates", {.Leaf5Edx = 1u << 28}, Always | PmfC10 | PmfDeepCStates},
      {"one thread", {.ThreadCount = 1}, Always},
      {"two threads", {.ThreadCount = 0xFFFF0002}, Always | PmfMultiThread},
      {"thermal monitor", {.Leaf1Edx = 1u << 29}, Always | PmfThermalMonitor},
      {"enhanced ratio control", {.Leaf1Ecx = 1u << 7}, Always | PmfPStates},
      {"MONITOR without MWAIT extensions", {.Leaf1Ecx = 1u << 3}, Always},
      {"MWAIT extensions without MONITOR", {.Leaf5Ecx = 1}, Always},
      {"MWAIT extensions", {.Leaf1Ecx = 1u << 3, .Leaf5Ecx = 1}, Always | PmfMwaitExtensions},
      {"turbo in leaf 6", {.Leaf6Eax = 1u << 1}, Always | PmfTurbo},
      {"turbo switched off by MSR 0x1A0 bit 38", {.MiscEnable = 1ull << 38}, Always | PmfTurbo},
      {"fine clock modulation", {.Leaf6Eax = 1u << 5}, Always | PmfFineTStates},
      {"MSR 0xCE bit 37", {.PlatformInfo = 1ull << 37}, Always | PmfCStateConfigBit31},
      {"every register all ones",
       {~0u, ~0u, ~0u, ~0u, ~0u, ~0ull, ~0ull, ~0ull},
       0x003FFFFF & ~(PmfC7 | PmfC7Sub2 | PmfC7Sub1 | PmfC7Sub3)},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Detect(C.R), C.Expected);
  }
}

// The result is the detected flags ANDed with a mask built from the policy. Detected C8 and
// DeepCStates with a policy enabling C9 shows it: the mask holds C1, C9 and DeepCStates, and only
// DeepCStates is in both. 0xFFC00A00 in the first row is bits 31:22 plus the two flags that no
// policy switch controls.
TEST_F(CapabilitiesTest, PolicyMaskClearsWhatThePolicyDisables) {
  // Bits 21:0 all set, so the rows that use it expect the mask itself, limited to those bits.
  constexpr uint32_t AllDetected = 0x003FFFFF;
  constexpr uint32_t CStatesOn = EnableCStates;
  struct Case {
    const char* Name;
    uint32_t Detected;
    uint32_t Flags;
    uint8_t Flags2;
    uint16_t Thermal;
    uint32_t Expected;
  } Cases[] = {
      {"nothing enabled keeps MultiThread, MwaitExtensions and bits 31:22", 0xFFFFFFFF, 0, 0, 0, 0xFFC00A00},
      {"C-states off, everything else on", AllDetected, ~uint32_t(EnableCStates), 1, 0xFFFF,
       PmfPStates | PmfThermalMonitor | PmfTurbo | PmfMultiThread | PmfTStates | PmfMwaitExtensions | PmfPowerCtlBit18 |
           PmfFineTStates | PmfCStateConfigBit31},
      {"C-states on alone keep C1 only", AllDetected, CStatesOn, 0, 0, PmfC1 | PmfMultiThread | PmfMwaitExtensions},
      {"C1E, C3, C6 and C6Sub1 need C-states on", AllDetected, EnableC1E | EnableC3 | EnableC6 | EnableC6Sub1, 0, 0,
       PmfMultiThread | PmfMwaitExtensions},
      {"C1E, C3, C6, C6Sub1", AllDetected, CStatesOn | EnableC1E | EnableC3 | EnableC6 | EnableC6Sub1, 0, 0,
       PmfC1 | PmfC1E | PmfC3 | PmfC6 | PmfC6Sub1 | PmfMultiThread | PmfMwaitExtensions},
      {"C7Mode 1", AllDetected, CStatesOn | 1u << C7ModeShift, 0, 0,
       PmfC1 | PmfC7 | PmfMultiThread | PmfMwaitExtensions},
      {"C7Mode 2", AllDetected, CStatesOn | 2u << C7ModeShift, 0, 0,
       PmfC1 | PmfC7 | PmfC7Sub2 | PmfMultiThread | PmfMwaitExtensions},
      {"C7Mode 3 keeps neither", AllDetected, CStatesOn | 3u << C7ModeShift, 0, 0,
       PmfC1 | PmfMultiThread | PmfMwaitExtensions},
      {"C7 sub-states", AllDetected, CStatesOn | EnableC7SubStates, 0, 0,
       PmfC1 | PmfC7Sub1 | PmfC7Sub3 | PmfMultiThread | PmfMwaitExtensions},
      {"detected C8 only, policy enables C9 only", PmfC8 | PmfDeepCStates, CStatesOn | EnableC9, 0, 0, PmfDeepCStates},
      {"C10 brings DeepCStates into the mask", AllDetected, CStatesOn | EnableC10, 0, 0,
       PmfC1 | PmfC10 | PmfDeepCStates | PmfMultiThread | PmfMwaitExtensions},
      {"thermal monitor and T-states come from the thermal flags", AllDetected, 0, 0,
       EnableThermalMonitor | EnableTStates,
       PmfThermalMonitor | PmfTStates | PmfFineTStates | PmfMultiThread | PmfMwaitExtensions},
      {"turbo, PowerCtlBit18, CStateConfigBit31", AllDetected, EnableTurbo | EnablePowerCtlBit18, 1, 0,
       PmfTurbo | PmfPowerCtlBit18 | PmfCStateConfigBit31 | PmfMultiThread | PmfMwaitExtensions},
      {"only Flags2 bit 0 is read", AllDetected, 0, 0xFE, 0, PmfMultiThread | PmfMwaitExtensions},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    Policy().FunctionEnables->Flags = C.Flags;
    Policy().FunctionEnables->Flags2 = C.Flags2;
    Policy().ThermalSettings->Flags = C.Thermal;
    // Written directly instead of running detection, so a row can start from any combination of
    // flags, including ones no processor would report.
    Nvs()->PmFeatureFlags = C.Detected;
    AsDriver([] { ApplyPolicyMask(); });
    // The unary plus hands EXPECT_EQ a plain value instead of a reference into the NVS area.
    EXPECT_EQ(+Nvs()->PmFeatureFlags, C.Expected);
  }
}

// The size is ways x partitions x line size x sets, each field stored as its value minus one.
// 0x02C0003F holds 11, 0 and 63, so 12 x 1 x 64 x 4096 is 3145728 bytes, or 3072 KiB. In the last
// row the product 3204726525 becomes -1090240771 as a signed 32-bit number; divided by 1024 it
// truncates to -1064688, whose low 16 bits are 49424. Unsigned arithmetic or rounding down would
// give another figure.
TEST_F(CapabilitiesTest, L3CacheSizeIsTheSignedProductInKiB) {
  struct Case {
    const char* Name;
    uint32_t Ebx, Ecx;
    uint16_t Expected;
  } Cases[] = {
      {"12 ways, 64-byte lines, 4096 sets", 0x02C0003F, 0x00000FFF, 3072},
      {"zeros: one byte", 0, 0, 0},
      {"all ones: the set count wraps to 0", ~0u, ~0u, 0},
      // 3 x 1023 x 4095 x 255 bytes exceeds 2^31: negative, rounded toward zero.
      {"product above 2^31", 0x00BFEFFE, 0x000000FE, 49424},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    SetCpuid(CPUID_CACHE_PARAMS, {0, C.Ebx, C.Ecx, 0}, CPUID_CACHE_L3_SUBLEAF);
    AsDriver([] { DiscoverProcessorGlobals(); });
    EXPECT_EQ(gCoreTune.L3CacheSizeKb, C.Expected);
  }
}

// The low four bits of 0x606 are an exponent: 3 means 2^3 = 8 units per watt, and the higher bits
// of 0xA0E03 change nothing. From 0x614 come three 15-bit fields, starting at bits 0, 16 and 32.
// TDP 0x2A0 is 672 units, and 672 / 8 gives 84 W. The division truncates, so 0x7FFF / 256 is 127
// and 0x7FFF / 32768 is 0.
TEST_F(CapabilitiesTest, PowerUnitAndPackagePowerFigures) {
  struct Case {
    uint64_t PowerUnit, PowerInfo;
    uint32_t UnitsPerWatt;
    uint16_t Tdp, TdpWatts, MinPower, MaxPower;
  } Cases[] = {
      {0x0, 0x2A0, 1, 0x2A0, 0x2A0, 0, 0},
      {0x3, 0x0000123405670000 | 0x2A0, 8, 0x2A0, 84, 0x567, 0x1234},
      {0xA0E03, 0x10002A0, 8, 0x2A0, 84, 0x100, 0},
      // Exponents of 8 and more need more than a byte for the unit count.
      {0x8, 0x7FFF, 256, 0x7FFF, 127, 0, 0},
      {0xF, 0x7FFF, 32768, 0x7FFF, 0, 0, 0},
      {~0ull, ~0ull, 32768, 0x7FFF, 0, 0x7FFF, 0x7FFF},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "0x606 = " << std::hex << C.PowerUnit << ", 0x614 = " << C.PowerInfo);
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    SetMsr(MSR_RAPL_POWER_UNIT, C.PowerUnit);
    SetMsr(MSR_PKG_POWER_INFO, C.PowerInfo);
    AsDriver([] { DiscoverProcessorGlobals(); });
    EXPECT_EQ(gCoreTune.PowerUnitsPerWatt, C.UnitsPerWatt);
    EXPECT_EQ(gCoreTune.PackageTdp, C.Tdp);
    EXPECT_EQ(gCoreTune.PackageTdpWatts, C.TdpWatts);
    EXPECT_EQ(gCoreTune.PackageMinPower, C.MinPower);
    EXPECT_EQ(gCoreTune.PackageMaxPower, C.MaxPower);
  }
}

TEST_F(CapabilitiesTest, RatiosFlagsAndHostBridgeIdentity) {
  Boot(sim::kDefaultProfile);
  PrepareDriverState();
  SetMsr(MSR_PLATFORM_INFO, 0x0000'1F00'3000'2A00ull);  // min 0x1F, bits 28 and 29, max non-turbo 0x2A
  // The low byte, 0x2E, is the one taken as the maximum turbo ratio; it is also the highest of the
  // four.
  SetMsr(MSR_TURBO_RATIO_LIMIT, 0x2B2C2D2Eull);
  AsDriver([] { DiscoverProcessorGlobals(); });
  EXPECT_EQ(gCoreTune.MaxNonTurboRatio, 0x2A);
  EXPECT_EQ(gCoreTune.MinRatio, 0x1F);
  EXPECT_EQ(gCoreTune.MaxTurboRatio, 0x2E);
  EXPECT_EQ(gCoreTune.TurboRatioLimitProgrammable, 1);
  EXPECT_EQ(gCoreTune.TdpLimitProgrammable, 1);
  EXPECT_EQ(gCoreTune.HostBridgeDeviceId, Board().PciRead({0, 0, 0}, PCI_DEVICE_ID_OFFSET, 2));
  // Rules out a match in which both sides are merely zero.
  EXPECT_NE(gCoreTune.HostBridgeDeviceId, 0);

  // The same ratios with bits 28 and 29 clear. Discovery runs a second time on the same state, so
  // both flags have to be written back to 0, not just set when the bits are present.
  SetMsr(MSR_PLATFORM_INFO, 0x0000'1F00'0000'2A00ull);
  AsDriver([] { DiscoverProcessorGlobals(); });
  EXPECT_EQ(gCoreTune.TurboRatioLimitProgrammable, 0);
  EXPECT_EQ(gCoreTune.TdpLimitProgrammable, 0);
}

// The divisor is 8 only when the revision is at least 6 and PowerValueUnit is exactly 1. Revision
// 5 ignores the unit, and units 0 and 2 give 1 even at revisions 6 and 7.
TEST_F(CapabilitiesTest, PolicyPowerDivisorNeedsRevisionSix) {
  struct Case {
    uint8_t Revision;
    uint32_t PowerValueUnit;
    uint16_t Divisor;
  } Cases[] = {{5, 1, 1}, {6, 1, 8}, {7, 1, 8}, {6, 0, 1}, {7, 2, 1}, {255, 1, 8}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "Revision " << int(C.Revision) << ", PowerValueUnit " << C.PowerValueUnit);
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    Policy().Protocol->Revision = C.Revision;
    Policy().Config->PowerValueUnit = C.PowerValueUnit;
    AsDriver([] { DiscoverProcessorGlobals(); });
    EXPECT_EQ(gCoreTune.PolicyRevision, C.Revision);
    EXPECT_EQ(gCoreTune.PolicyPowerDivisor, C.Divisor);
  }
}

TEST_F(CapabilitiesTest, CustomRatioTableIsCappedAtSixteenAndWrittenBack) {
  // 16 and 17 sit on either side of the cap; 255 is the largest count the byte can hold.
  for (uint8_t Count : {uint8_t(2), uint8_t(16), uint8_t(17), uint8_t(20), uint8_t(255)}) {
    SCOPED_TRACE(int(Count));
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    PmCustomRatioTable& Custom = *Policy().CustomRatios;
    Custom.Count = Count;
    Custom.Signature = 0x306C3;
    Custom.MaxRatio = 40;
    // All 16 ratios are filled whatever Count says, so with Count 2 a copy that ran too far would
    // show up as ratio 38 in entry 2.
    for (unsigned I = 0; I < 16; ++I) Custom.Ratios[I] = uint16_t(40 - I);
    PStateTable& Table = gCoreTune.PStates;
    AsDriver([&] { CopyCustomRatios(&Table); });
    unsigned Expected = Count > 16 ? 16 : Count;
    // The cap is written back into the policy's own table, so a reader of either table sees the
    // same count.
    EXPECT_EQ(Custom.Count, Expected);
    EXPECT_EQ(Table.Header.Count, Expected);
    EXPECT_EQ(Table.Header.Signature, 0x306C3u);
    EXPECT_EQ(Table.Header.MaxRatio, 40);
    // Goes through the whole table, not just the copied part: entries past the count must stay
    // zero, and no entry gets a power figure here.
    for (unsigned I = 0; I < PStateMaxEntries; ++I) {
      EXPECT_EQ(Table.Entries[I].Index, I < Expected ? I : 0u) << "entry " << I;
      EXPECT_EQ(Table.Entries[I].Ratio, I < Expected ? 40 - I : 0u) << "entry " << I;
      EXPECT_EQ(Table.Entries[I].Power, 0u) << "entry " << I;
    }
  }
}

// CpuSignatureClass keeps only the bits in 0x0FFF0FF0, which drops the stepping, so 0x306D4
// becomes 0x306D0. With the extended family set, 0x00F306D4 keeps those extra bits, matches no
// known signature and falls into class 2, like the other signatures that are not listed.
TEST_F(CapabilitiesTest, ProcessorClassBySignature) {
  struct Case {
    uint32_t Eax;
    unsigned Class;
  } Cases[] = {
      {0x306D4, 0},
      {0x40651, 0},
      {0x306C3, 1},
      {0x40661, 1},
      {0x40671, 1},
      {0x306A9, 2},
      {0x506E3, 2},
      // Reserved bits 31:28 and 15:12 do not change the class.
      {0xF000F000 | 0x306D4, 0},
      // The extended family (27:20) does.
      {0x00F306D4, 2},
  };
  // One boot serves all rows, since only leaf 1 changes between them. The class has to follow the
  // processor's current leaf, because the driver's copy in Cpuid1Registers is not refreshed here.
  Boot(sim::kDefaultProfile);
  PrepareDriverState();
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << C.Eax);
    SetCpuid(CPUID_VERSION_INFO, {C.Eax, 0, 0, 0});
    // 99 is not a class, so a result that was not assigned cannot pass.
    unsigned Class = 99;
    uint32_t SignatureClass = 0;
    AsDriver([&] {
      Class = ProcessorClass();
      SignatureClass = CpuSignatureClass();
    });
    EXPECT_EQ(Class, C.Class);
    EXPECT_EQ(SignatureClass, C.Eax & 0x0FFF0FF0u);
  }
}

}  // namespace
}  // namespace coretune_test
