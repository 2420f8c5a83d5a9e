// Entry of the harness. Boot 1 plays the platform, starts the three drivers
// and checks them, then lets the backup request reset the machine; boot 2
// checks what survived the reset and hands the machine to the Linux kernel.
#include "generated/harness_drivers.h"
#include "tools/uefi_harness/harness.h"

const uint8_t* gVbtData;
UINTN gVbtSize;

namespace {

constexpr EFI_GUID HarnessVariableGuid = {0x6D3E1C5A, 0x2B7F, 0x4E19, {0x9A, 0x44, 0x1F, 0x0C, 0x73, 0xB2, 0x58, 0xE6}};
const CHAR16 HarnessVariableName[] = u"HarnessProgress";

struct Progress {
  uint32_t Boot;
  uint32_t Passed;
  uint32_t Failed;
};

constexpr uint32_t VolatileAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NonVolatileAccess = EFI_VARIABLE_NON_VOLATILE | VolatileAccess;

const CHAR16 SsdtFilePath[] = u"\\firmware\\CoreTuneSsdt.ffs";
const CHAR16 VbtFilePath[] = u"\\firmware\\Vbt.ffs";

Progress ReadProgress() {
  Progress P{};
  UINTN Size = sizeof P;
  if (EFI_ERROR(gRT->GetVariable(HarnessVariableName, &HarnessVariableGuid, nullptr, &Size, &P)) || Size != sizeof P)
    P = Progress{};
  return P;
}

}  // namespace

void SaveProgress(uint32_t Boot) {
  Progress P{Boot, PassedCount(), FailedCount()};
  gRT->SetVariable(HarnessVariableName, &HarnessVariableGuid, NonVolatileAccess, sizeof P, &P);
}

namespace {

[[noreturn]] void PowerOff() {
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) __asm__ __volatile__("hlt");
}

[[noreturn]] void Finish() {
  gRT->SetVariable(HarnessVariableName, &HarnessVariableGuid, 0, 0, nullptr);
  PrintSummary();
  PowerOff();
}

// The run's last step: the checks are counted, then the kernel takes over the
// machine and powers it off itself. The progress stays behind, so that a kernel
// that restarts the machine meets the "no third boot" check.
[[noreturn]] void FinishWithLinux() {
  SaveProgress(2);
  PrintSummary();
  StartLinux();
  PowerOff();
}

// Loads an image from the harness's disk through the core's loader and starts it.
bool LoadAndStart(const CHAR16* Path, const char* Name, EFI_HANDLE* Handle) {
  uint8_t* Image = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadBootFile(Path, &Image, &Size);
  if (!Check("image read from disk", !EFI_ERROR(Status), Name)) return false;
  *Handle = nullptr;
  Status = gBS->LoadImage(FALSE, gHarnessImage, nullptr, Image, Size, Handle);
  gBS->FreePool(Image);
  if (!CheckValue("LoadImage", Status, EFI_SUCCESS, Name)) return false;
  UINTN ExitDataSize = 0;
  Status = gBS->StartImage(*Handle, &ExitDataSize, nullptr);
  return CheckValue("StartImage", Status, EFI_SUCCESS, Name);
}

// The volume is the packaged files laid end to end on 8-byte boundaries.
bool BuildVolume(uint8_t** Volume, UINTN* VolumeSize) {
  const CHAR16* Paths[] = {SsdtFilePath, VbtFilePath};
  uint8_t* Files[2] = {};
  UINTN Sizes[2] = {};
  UINTN Total = 0;
  for (int I = 0; I < 2; ++I) {
    if (EFI_ERROR(ReadBootFile(Paths[I], &Files[I], &Sizes[I]))) return false;
    Total += (Sizes[I] + 7) & ~UINTN(7);
  }
  uint8_t* V = static_cast<uint8_t*>(AllocateZeroed(Total));
  if (V == nullptr) return false;
  UINTN Offset = 0;
  for (int I = 0; I < 2; ++I) {
    CopyMemory(V + Offset, Files[I], Sizes[I]);
    if (I == 1) {  // a raw file: the VBT is the file's data after its 24-byte header
      gVbtData = V + Offset + 24;
      gVbtSize = Sizes[I] - 24;
    }
    Offset += (Sizes[I] + 7) & ~UINTN(7);
    gBS->FreePool(Files[I]);
  }
  *Volume = V;
  *VolumeSize = Total;
  return true;
}

// Other components keep pointers into the drivers for the rest of the boot, so
// the core must not be able to unload them.
void CheckUnloadRefused(EFI_HANDLE Image, const char* Name) {
  EFI_STATUS Status = gBS->UnloadImage(Image);
  Print("harness: UnloadImage of ");
  Print(Name);
  Print(" status ");
  PrintHex(Status);
  PrintLine("");
  Check("unload refused by the core", EFI_ERROR(Status), Name);
}

void CheckExtendedCmos() {
  uint8_t Bytes[3];
  for (uint8_t I = 0; I < 3; ++I) {
    OutPort8(0x72, uint8_t(0x50 + I));
    Bytes[I] = InPort8(0x73);
  }
  Print("harness: extended CMOS 0x50..0x52 read ");
  PrintHex(Bytes[0]);
  Print(" ");
  PrintHex(Bytes[1]);
  Print(" ");
  PrintHex(Bytes[2]);
  PrintLine(Bytes[0] == 0xFF && Bytes[1] == 0xFF && Bytes[2] == 0xFF ? " (no extended bank in this guest)" : "");
}

// What every boot needs before a driver starts: the platform services the
// drivers consume, none of which gates a driver's dispatch.
void InstallServices() {
  StartPoolWatch();
  if (Check("fault handlers installed", InstallMsrFaultHandler())) {
    SelfTest Result = MsrFaultHandlerSelfTest();
    if (Result != SelfTest::Untried) Check("a faulting RDMSR reads 0 and is stepped over", Result == SelfTest::Passed);
  }
  KeepZeroMchBarPage();
  CheckValue("Framework MP services installed", InstallMpServices(), EFI_SUCCESS);
  CheckValue("boot-script save installed", InstallBootScriptSave(), EFI_SUCCESS);
  CheckValue("ACPI support installed", InstallAcpiSupport(), EFI_SUCCESS);
  CheckValue("platform processor declarations installed", InstallPlatformCpuTable(), EFI_SUCCESS);
  CheckValue("CPU I/O installed", InstallCpuIo(), EFI_SUCCESS);
  CheckValue("IPMI and boot-message stand-ins installed", InstallIpmiAndBootMessage(), EFI_SUCCESS);
  Print("harness: processors ");
  PrintDec(gMpRecord.ProcessorCount);
  PrintLine("");
}

void InstallPlatform() {
  InstallServices();
  uint8_t* Volume = nullptr;
  UINTN VolumeSize = 0;
  if (Check("SSDT and VBT files read from disk", BuildVolume(&Volume, &VolumeSize)))
    CheckValue("firmware volume installed", InstallFirmwareVolume(Volume, VolumeSize), EFI_SUCCESS);
  CheckValue("power-management policy installed", InstallPmPolicy(), EFI_SUCCESS);
  CheckValue("system-agent policy installed", InstallSystemAgentPolicy(), EFI_SUCCESS);
}

// What the harness checks of each driver once it started, and again after the
// others ran (a driver without an entry is only loaded and its unload refused).
struct DriverChecks {
  const char* Name;
  void (*AfterStart)(EFI_HANDLE Image);
  void (*StillServes)();
};
void CheckHarnessVideoTable(EFI_HANDLE Image) { CheckVideoTable(Image, HarnessGraphicsConfig(), gVbtData, gVbtSize); }

const DriverChecks kDriverChecks[] = {
    {"CoreTuneDxe", CheckCoreTune, CheckCoreTuneStillServes},
    {"VideoTableDxe", CheckHarnessVideoTable, CheckVideoTableStillServes},
};

const DriverChecks* ChecksOf(const char* Name) {
  for (const DriverChecks& C : kDriverChecks)
    if (SameText(C.Name, Name)) return &C;
  return nullptr;
}

void FirstBoot() {
  InstallPlatform();
  EFI_HANDLE Images[kHarnessDriverCount] = {};
  EFI_HANDLE FlashMirror = nullptr;
  for (unsigned I = 0; I < kHarnessDriverCount; ++I) {
    const HarnessDriverFile& D = kHarnessDrivers[I];
    if (!LoadAndStart(D.ImagePath, D.Name, &Images[I])) {
      Images[I] = nullptr;
      continue;
    }
    if (SameText(D.Name, "FlashMirrorDxe")) FlashMirror = Images[I];
    if (const DriverChecks* C = ChecksOf(D.Name)) C->AfterStart(Images[I]);
  }
  ReportMsrFaults();
  ReportRegistersAfterDrivers();
  ProbeFadtReinstall();
  // The backup request below resets the machine: without its driver there is no second boot.
  if (FlashMirror == nullptr) Finish();
  for (unsigned I = 0; I < kHarnessDriverCount; ++I) {
    if (Images[I] == nullptr) continue;
    CheckUnloadRefused(Images[I], kHarnessDrivers[I].Name);
    if (const DriverChecks* C = ChecksOf(kHarnessDrivers[I].Name)) C->StillServes();
  }
  RunBackupRequestFirstBoot();
  Check("FinishBackupRequest reset the machine for request 1", false);
  Finish();
}

// The second boot takes the drivers from their FFS files through the core's
// dispatcher, then checks what survived the reset.
void SecondBoot() {
  CheckExtendedCmos();
  InstallServices();
  uint8_t* Volume = nullptr;
  UINTN VolumeSize = 0;
  if (!Check("SSDT and VBT files read from disk", BuildVolume(&Volume, &VolumeSize))) Finish();
  if (DispatchDriverVolume(Volume, VolumeSize)) CheckBackupRequestSecondBoot();
  FinishWithLinux();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HarnessMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gHarnessImage = ImageHandle;
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);

  Progress P = ReadProgress();
  Print("harness: boot ");
  PrintDec(P.Boot + 1);
  PrintLine("");
  CarryCounts(P.Passed, P.Failed);
  if (P.Boot == 0) FirstBoot();
  if (P.Boot == 1) {
    SaveProgress(2);
    SecondBoot();
  }
  Check("no third boot", false);
  Finish();
}
