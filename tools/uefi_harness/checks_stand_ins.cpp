// What the harness's own stand-ins saw the drivers do (the MP services runs,
// the boot-script entries, the buffers handed out), and what still answers
// after an unload request.
#include "fwsupport/hardware_access.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/coretune/pstate_info.h"
#include "interfaces/framework/boot_script_save.h"
#include "interfaces/uefi/mp_services.h"
#include "interfaces/videotable/gop_policy.h"
#include "tools/uefi_harness/harness.h"

namespace {

// Judges the drivers by records the harness kept while they ran: processor starts, boot-script
// entries and tracked buffers. CheckCoreTune needs the published NVS area first and stops without
// it, then goes through the three records in turn. The two StillServes functions look the
// protocols up afresh and call through them, so they belong after the unload request. A failed
// check is counted and printed but does not end the run.
constexpr uint32_t MSR_IA32_MISC_ENABLE = 0x1A0;

// Each processor's copy of a register the drivers program per processor.
uint64_t gMiscEnable[64];
EFI_MP_SERVICES_PROTOCOL* gMp;

// Takes no argument, so it reaches the protocol through gMp, which must be set before the first
// call. A processor writes only the slot of its own number, and numbers from 64 up are dropped to
// stay inside the array.
void EFIAPI ReadMiscEnable(void*) {
  UINTN Number = 0;
  gMp->WhoAmI(gMp, &Number);
  if (Number < 64) gMiscEnable[Number] = ReadMsr(MSR_IA32_MISC_ENABLE);
}

void CheckAllProcessors(const PmNvsArea* Area) {
  UINTN N = gMpRecord.ProcessorCount;
  Print("harness: MP StartupAllAPs calls ");
  PrintDec(gMpRecord.StartupCalls);
  Print(", AP procedure runs ");
  PrintDec(gMpRecord.ApRuns);
  PrintLine("");
  Check("per-processor procedures were started", gMpRecord.StartupCalls > 0);
  // One bit per processor with bit 0, the boot processor, cleared: for 4 processors 0xF becomes
  // 0xE. N < 64 keeps the shift within the type's width.
  uint64_t AllAps = N >= 2 && N < 64 ? ((1ull << N) - 1) & ~1ull : 0;
  CheckValue("every application processor ran them", gMpRecord.ProcessorsSeen, AllAps);
  // Three starts on 4 processors must give 3 * 3 = 9 runs. This comes before the function's own
  // StartupAllAPs call, which is not the drivers' doing.
  CheckValue("each start reached every application processor", gMpRecord.ApRuns,
             uint64_t(gMpRecord.StartupCalls) * (N - 1));

  if (EFI_ERROR(gBS->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, (void**)&gMp))) return;
  // StartupAllAPs leaves out the calling processor, so the boot processor fills its slot by a
  // direct call. With no wait event the start below blocks until the others are done, so the slots
  // are filled before they are compared.
  ReadMiscEnable(nullptr);
  gMp->StartupAllAPs(gMp, ReadMiscEnable, TRUE, nullptr, 0, nullptr, nullptr);
  Print("harness: IA32_MISC_ENABLE on the boot processor ");
  PrintHex(gMiscEnable[0]);
  PrintLine("");
  bool Same = true;
  for (UINTN I = 1; I < N && I < 64; ++I) Same = Same && gMiscEnable[I] == gMiscEnable[0];
  Check("IA32_MISC_ENABLE programmed alike on every processor", Same);
  if (Area->PmFeatureFlags & PmfThermalMonitor)
    Check("thermal monitor enabled (IA32_MISC_ENABLE bit 3)", (gMiscEnable[0] & (1u << 3)) != 0);
}

void CheckBootScript() {
  Print("harness: boot-script entries ");
  PrintDec(gBootScript.Count);
  PrintLine("");
  for (unsigned I = 0; I < gBootScript.Count; ++I) {
    const BootScriptEntry& E = gBootScript.Entries[I];
    Print("harness: boot-script op ");
    PrintDec(E.OpCode);
    Print(" width ");
    PrintDec(E.Width);
    Print(" address ");
    PrintHex(E.Address);
    Print(" value ");
    PrintHex(E.Value);
    PrintLine("");
  }
  bool SmiEntry = false;
  uint8_t SwSmi = HarnessPmPolicy()->Config->ResumeSwSmiValue;
  for (unsigned I = 0; I < gBootScript.Count; ++I) {
    const BootScriptEntry& E = gBootScript.Entries[I];
    // A single entry has to match in all four respects; the right value sent to another port, or
    // with a wider access, does not count.
    if (E.OpCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE && E.Address == 0xB2 && E.Width == EfiBootScriptWidthUint8 &&
        E.Value == SwSmi)
      SmiEntry = true;
    if (E.Table != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) Check("boot-script entry in table 0", false);
  }
  Check("resume software SMI recorded in the boot script", SmiEntry);
  // MCHBAR reads 0 in this guest, so no register at an MCHBAR offset may be replayed.
  for (unsigned I = 0; I < gBootScript.Count; ++I) {
    const BootScriptEntry& E = gBootScript.Entries[I];
    bool Memory = E.OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || E.OpCode == EFI_BOOT_SCRIPT_MEM_POLL_OPCODE;
    // The condition has already failed the entry, so this CheckValue cannot pass; it counts the
    // failure and prints the address. Good entries print nothing.
    if (Memory && E.Address < 0x100000) CheckValue("boot-script memory entry at or above 1 MiB", E.Address, 0x100000);
  }
  // A memory write is recorded with the register's contents at recording time;
  // nothing rewrites those registers afterwards in this guest.
  for (unsigned I = 0; I < gBootScript.Count; ++I) {
    const BootScriptEntry& E = gBootScript.Entries[I];
    if (E.OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || E.Width != EfiBootScriptWidthUint32) continue;
    uint32_t Now = 0;
    CopyMemory(&Now, reinterpret_cast<const void*>(E.Address), sizeof Now);
    CheckValue("boot-script memory write holds the register's contents", E.Value, Now);
  }
}

void CheckPoolReturned() {
  unsigned HandedOut, Once, Twice;
  CountHandedOut(PoolKind::SectionData, &HandedOut, &Once, &Twice);
  Print("harness: SSDT section buffers handed out ");
  PrintDec(HandedOut);
  Print(", released once ");
  PrintDec(Once);
  Print(", released more than once ");
  PrintDec(Twice);
  PrintLine("");
  // Without this, no buffers at all would pass the two comparisons below as 0 against 0.
  Check("SSDT section buffers read", HandedOut > 0);
  CheckValue("SSDT section buffers released twice", Twice, 0);
  CheckValue("SSDT section buffers released", Once, HandedOut);
  CountHandedOut(PoolKind::AcpiTableCopy, &HandedOut, &Once, &Twice);
  CheckValue("ACPI table copies released once each", Once, HandedOut);
  CheckValue("ACPI table copies released twice", Twice, 0);
  ReleaseQuarantine();
}

}  // namespace

void CheckCoreTune(EFI_HANDLE Image) {
  PmNvsArea* Area = CheckCoreTunePublished(Image, HarnessPmPolicy());
  if (Area == nullptr) return;
  CheckAllProcessors(Area);
  CheckBootScript();
  CheckPoolReturned();
}

void CheckCoreTuneStillServes() {
  PStateInfoProtocol* Info = nullptr;
  uint8_t* List = nullptr;
  Check("GetRatioList still answers after the unload request",
        !EFI_ERROR(gBS->LocateProtocol(&PSTATE_INFO_PROTOCOL_GUID, nullptr, (void**)&Info)) &&
            Info->GetRatioList(&List) == EFI_SUCCESS && List != nullptr);
}

void CheckVideoTableStillServes() {
  // Each read gives the table a new buffer that stays with its reader.
  unsigned HandedOut, Once, Twice;
  CountHandedOut(PoolKind::FileData, &HandedOut, &Once, &Twice);
  // The later call fits GetVideoTable in CheckVideoTable; one more tracked file read before this
  // point would raise the count and fail the check.
  CheckValue("VBT buffers handed out (start-up and one later call)", HandedOut, 2);
  CheckValue("VBT buffers kept by their readers", Once + Twice, 0);

  GopPolicyProtocol* Gop = nullptr;
  Check("GetLidState still answers after the unload request",
        !EFI_ERROR(gBS->LocateProtocol(&GOP_POLICY_PROTOCOL_GUID, nullptr, (void**)&Gop)) &&
            Gop->GetLidState(nullptr) == EFI_UNSUPPORTED);
}
