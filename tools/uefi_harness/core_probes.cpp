// What the guest and the real core did with the drivers' requests where the
// host model may answer differently: registers read back after the drivers
// ran, writes that landed behind a zero MCHBAR, and the core's answer to a
// second FADT.
#include "coretune/registers.h"
#include "fwsupport/hardware_access.h"
#include "interfaces/uefi/acpi_table.h"
#include "tools/uefi_harness/harness.h"

namespace {

constexpr uint64_t ZeroMchBarPage = 0x5000;
uint32_t gZeroMchBarPageBefore[EFI_PAGE_SIZE / 4];
constexpr unsigned FadtPLvl3Latency = 98;

struct NamedMsr {
  uint32_t Index;
  const char* Name;
};

constexpr NamedMsr ProgrammedMsrs[] = {
    {MSR_CORE_THREAD_COUNT, "CORE_THREAD_COUNT"},
    {MSR_PLATFORM_INFO, "PLATFORM_INFO"},
    {MSR_PKG_CST_CONFIG_CONTROL, "PKG_CST_CONFIG_CONTROL"},
    {MSR_PMG_IO_CAPTURE_BASE, "PMG_IO_CAPTURE_BASE"},
    {MSR_FLEX_RATIO, "FLEX_RATIO"},
    {IA32_PERF_CTL, "IA32_PERF_CTL"},
    {IA32_MISC_ENABLE, "IA32_MISC_ENABLE"},
    {MSR_TEMPERATURE_TARGET, "TEMPERATURE_TARGET"},
    {MSR_TURBO_RATIO_LIMIT, "TURBO_RATIO_LIMIT"},
    {MSR_POWER_CTL, "POWER_CTL"},
    {MSR_RAPL_POWER_UNIT, "RAPL_POWER_UNIT"},
    {MSR_PKGC3_IRTL, "PKGC3_IRTL"},
    {MSR_PKG_POWER_LIMIT, "PKG_POWER_LIMIT"},
    {MSR_PKG_POWER_INFO, "PKG_POWER_INFO"},
    {MSR_CONFIG_TDP_CONTROL, "CONFIG_TDP_CONTROL"},
    {MSR_TURBO_ACTIVATION_RATIO, "TURBO_ACTIVATION_RATIO"},
};

constexpr EFI_GUID AcpiTableProtocolGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;

const EFI_ACPI_DESCRIPTION_HEADER* InstalledFadt() {
  for (unsigned I = 0; I < XsdtEntryCount(); ++I) {
    const EFI_ACPI_DESCRIPTION_HEADER* T = XsdtEntry(I);
    if (T != nullptr && SameBytes(T->Signature, "FACP", 4)) return T;
  }
  return nullptr;
}

uint16_t C3Latency(const EFI_ACPI_DESCRIPTION_HEADER* Fadt) {
  auto* Bytes = reinterpret_cast<const uint8_t*>(Fadt);
  return uint16_t(Bytes[FadtPLvl3Latency] | Bytes[FadtPLvl3Latency + 1] << 8);
}

// The leaves CoreTuneDxe decides its features from, for a simulated board with
// the same register contents (sim/boards/qemu-tcg-306c3.json).
constexpr uint32_t ReportedCpuidLeaves[] = {0x0, 0x1, 0x5, 0x6, 0x80000000, 0x80000002, 0x80000003, 0x80000004};

}  // namespace

void KeepZeroMchBarPage() { CopyMemory(gZeroMchBarPageBefore, reinterpret_cast<const void*>(ZeroMchBarPage), EFI_PAGE_SIZE); }

void ReportRegistersAfterDrivers() {
  for (uint32_t Leaf : ReportedCpuidLeaves) {
    uint32_t Registers[4] = {};
    ReadCpuid(Leaf, &Registers[0], &Registers[1], &Registers[2], &Registers[3]);
    Print("harness: cpuid ");
    PrintHex(Leaf);
    for (uint32_t Value : Registers) {
      Print(" ");
      PrintHex(Value);
    }
    PrintLine("");
  }
  for (const NamedMsr& M : ProgrammedMsrs) {
    Print("harness: msr ");
    PrintHex(M.Index);
    Print(" ");
    Print(M.Name);
    Print(" reads ");
    PrintHex(ReadMsr(M.Index));
    PrintLine("");
  }
  // MCHBAR reads 0 in this guest: the drivers must leave the page its offsets lead into alone.
  auto* Page = reinterpret_cast<const volatile uint32_t*>(ZeroMchBarPage);
  unsigned Changed = 0;
  for (unsigned I = 0; I < EFI_PAGE_SIZE / 4; ++I) {
    if (Page[I] == gZeroMchBarPageBefore[I]) continue;
    ++Changed;
    Print("harness: zero-MCHBAR page address ");
    PrintHex(I * 4 + ZeroMchBarPage);
    Print(" changed from ");
    PrintHex(gZeroMchBarPageBefore[I]);
    Print(" to ");
    PrintHex(Page[I]);
    PrintLine("");
  }
  CheckValue("low page behind a zero MCHBAR untouched (dwords changed)", Changed, 0);
}

void ProbeFadtReinstall() {
  EFI_ACPI_TABLE_PROTOCOL* AcpiTable = nullptr;
  const EFI_ACPI_DESCRIPTION_HEADER* Fadt = InstalledFadt();
  if (Fadt == nullptr || EFI_ERROR(gBS->LocateProtocol(&AcpiTableProtocolGuid, nullptr, (void**)&AcpiTable))) {
    PrintLine("harness: core FADT probe skipped (no FADT or no ACPI table protocol)");
    return;
  }
  uint16_t Before = C3Latency(Fadt);
  auto* Copy = static_cast<uint8_t*>(AllocateZeroed(Fadt->Length));
  if (Copy == nullptr) return;
  CopyMemory(Copy, Fadt, Fadt->Length);
  // What the C-state step does when C3 is in use.
  uint16_t Wanted = Before == 57 ? 58 : 57;
  Copy[FadtPLvl3Latency] = uint8_t(Wanted);
  Copy[FadtPLvl3Latency + 1] = uint8_t(Wanted >> 8);
  UINTN Key = 0;
  EFI_STATUS Status = AcpiTable->InstallAcpiTable(AcpiTable, Copy, Fadt->Length, &Key);
  gBS->FreePool(Copy);
  const EFI_ACPI_DESCRIPTION_HEADER* After = InstalledFadt();
  Print("harness: core answers a second FADT with status ");
  PrintHex(Status);
  Print("; the published FADT's C3 latency is ");
  PrintDec(After ? C3Latency(After) : 0);
  Print(" (was ");
  PrintDec(Before);
  Print(", asked for ");
  PrintDec(Wanted);
  PrintLine(")");
}
