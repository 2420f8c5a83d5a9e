// What both power-limit paths share (see power_limit_helpers.h).
#include "coretune/power_limit_helpers.h"

#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/framework/boot_script_save.h"

// Turns a requested time window into its register code, supplies the defaults and signature values
// both paths read, and queues MCHBAR registers for S3 resume. The two tables serve one lookup,
// which needs ascending values and the closing 0xFF pair. Nothing is cached: the helpers go back
// to the policy, the NVS area or the register on each call.
extern const uint8_t Pl1TimeWindowTable[Pl1TimeWindowPairs][2] = {
    {1, 0x0A},  {2, 0x0B},  {3, 0x4B},  {4, 0x0C},  {5, 0x2C},   {6, 0x4C},   {7, 0x6C},   {8, 0x0D},  {10, 0x2D},
    {12, 0x4D}, {14, 0x6D}, {16, 0x0E}, {20, 0x2E}, {24, 0x4E},  {28, 0x6E},  {32, 0x0F},  {40, 0x2F}, {48, 0x4F},
    {56, 0x6F}, {64, 0x10}, {80, 0x30}, {96, 0x50}, {112, 0x70}, {128, 0x11}, {0xFF, 0xFF}};

extern const uint8_t Pl3TimeWindowTable[Pl3TimeWindowPairs][2] = {
    {3, 0x41},  {4, 0x02},  {5, 0x22},  {6, 0x42},  {7, 0x62},   {8, 0x03},  {10, 0x23},
    {12, 0x43}, {14, 0x63}, {16, 0x04}, {20, 0x24}, {24, 0x44},  {28, 0x64}, {32, 0x05},
    {40, 0x25}, {48, 0x45}, {56, 0x65}, {64, 0x06}, {0xFF, 0xFF}};

uint8_t LookupTimeWindow(uint32_t Value, const uint8_t (*Table)[2]) {
  uint8_t Code = Table[0][1];
  // The 0xFF test comes first, so the end pair never supplies a code. With the PL1 table, 9 stops
  // before 10 and gives 0x0D, 0 gives 0x0A and 200 gives 0x11.
  for (; Table[0][0] != 0xFF && Table[0][0] <= Value; ++Table) Code = Table[0][1];
  return Code;
}

uint32_t DefaultPl1TimeWindow() {
  uint32_t Seconds = HostBridgePl1TimeWindow();
  // ProgramPlainPowerLimits ignores the return value and rereads this field for its lookup.
  CoreTune().Config->PowerLimits->PowerLimit1Time = Seconds;
  return Seconds;
}

uint32_t PowerSignatureClass() { return NvsArea()->CpuSignature & CPUID_SIGNATURE_CLASS_MASK; }
uint32_t PowerStepping() { return NvsArea()->CpuSignature & CPUID_STEPPING_MASK; }

void RecordMchBarRegister(uint32_t Address) {
  // The register's own address serves as the data pointer, so call this after the last write to
  // it.
  RecordMemWrite(EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EfiBootScriptWidthUint32, Address, 1,
                 reinterpret_cast<const void*>(uintptr_t(Address)));
}

unsigned NvsCtdpLevelCount() {
  unsigned Count = NvsArea()->CtdpLevelCount;
  return Count < PmNvsCtdpLevelSlots ? Count : PmNvsCtdpLevelSlots;
}
