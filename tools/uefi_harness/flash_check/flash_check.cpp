// The check application of the flash boot: the boot manager starts it after
// the core's own dispatcher ran every driver from the firmware image. It
// installs nothing and starts nothing but the kernel: it finds each driver of
// the module list among the images the core started from a firmware volume
// file, checks what the drivers published with the harness's checks, and
// hands the machine to the Linux guest, which also suspends to RAM and wakes.
#include "generated/harness_drivers.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "interfaces/framework/firmware_volume.h"
#include "interfaces/uefi/loaded_image.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "interfaces/videotable/vbt_file.h"
#include "tools/uefi_harness/harness.h"

namespace {

// The firmware-volume protocol of today's cores; only the members used here are typed.
constexpr EFI_GUID FirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
struct FirmwareVolume2 {
  void* GetVolumeAttributes;
  void* SetVolumeAttributes;
  EFI_STATUS(EFIAPI* ReadFile)
  (FirmwareVolume2* This, const EFI_GUID* Name, void** Buffer, UINTN* Size, uint8_t* Type, uint32_t* Attributes,
   uint32_t* AuthenticationStatus);
  EFI_STATUS(EFIAPI* ReadSection)
  (FirmwareVolume2* This, const EFI_GUID* Name, uint8_t SectionType, UINTN Instance, void** Buffer, UINTN* Size,
   uint32_t* AuthenticationStatus);
};
static_assert(offsetof(FirmwareVolume2, ReadSection) == 24);

// The device path node of a file in a firmware volume.
constexpr uint8_t MediaDevicePath = 4, FirmwareFileSubType = 6;

constexpr EFI_GUID ProgressGuid = {0x3C9A1E27, 0x6B58, 0x4F0D, {0x8E, 0x41, 0x7A, 0x2D, 0x95, 0xC3, 0x10, 0x6B}};
const CHAR16 ProgressName[] = u"FlashCheckStarted";

struct Started {
  EFI_HANDLE Image;
  EFI_GUID File;
  FirmwareVolume2* Volume;
  unsigned Order;  // among all images the core loaded, in the order it loaded them
};

bool NameIs(const CHAR16* Ui, UINTN Size, const char* Name) {
  UINTN I = 0;
  for (; Name[I] != 0; ++I)
    if ((I + 1) * sizeof(CHAR16) > Size || Ui[I] != CHAR16(Name[I])) return false;
  return (I + 1) * sizeof(CHAR16) <= Size && Ui[I] == 0;
}

// The image the core started from the firmware-volume file whose
// user-interface name is Name; false when there is none.
bool StartedFromFlash(const char* Name, Started* Out) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &Count, &Handles)))
    return false;
  bool Found = false;
  for (UINTN I = 0; I < Count && !Found; ++I) {
    EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void**)&Loaded))) continue;
    auto* Node = reinterpret_cast<const uint8_t*>(Loaded->FilePath);
    if (Node == nullptr || Node[0] != MediaDevicePath || Node[1] != FirmwareFileSubType) continue;
    FirmwareVolume2* Volume = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Loaded->DeviceHandle, &FirmwareVolume2ProtocolGuid, (void**)&Volume))) continue;
    EFI_GUID File;
    CopyMemory(&File, Node + 4, sizeof File);
    void* Ui = nullptr;
    UINTN Size = 0;
    uint32_t Authentication = 0;
    if (EFI_ERROR(Volume->ReadSection(Volume, &File, EFI_SECTION_USER_INTERFACE, 0, &Ui, &Size, &Authentication)))
      continue;
    Found = NameIs(static_cast<const CHAR16*>(Ui), Size, Name);
    gBS->FreePool(Ui);
    if (Found) *Out = Started{Handles[I], File, Volume, unsigned(I)};
  }
  gBS->FreePool(Handles);
  return Found;
}

bool Installed(const EFI_GUID& Protocol, void** Interface = nullptr) {
  void* Unused = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&Protocol, nullptr, Interface ? Interface : &Unused));
}

void CheckCoreTuneFromFlash(const Started& S) {
  PmPolicyProtocol* Policy = nullptr;
  if (Check("PmPolicyProtocol published by the board policy driver", Installed(PM_POLICY_PROTOCOL_GUID, (void**)&Policy)))
    CheckCoreTunePublished(S.Image, Policy);
}

void CheckVideoTableFromFlash(const Started& S) {
  SystemAgentPolicyProtocol* Agent = nullptr;
  if (!Check("SystemAgentPolicyProtocol published by the board policy driver",
             Installed(SYSTEM_AGENT_POLICY_PROTOCOL_GUID, (void**)&Agent) && Agent->Graphics != nullptr))
    return;
  // The table as the volume holds it, read through the core's own protocol.
  void* Vbt = nullptr;
  UINTN Size = 0;
  uint8_t Type = 0;
  uint32_t Attributes = 0, Authentication = 0;
  if (CheckValue("VBT file read from the firmware volume",
                 S.Volume->ReadFile(S.Volume, &VBT_FILE_GUID, &Vbt, &Size, &Type, &Attributes, &Authentication),
                 EFI_SUCCESS))
    CheckVideoTable(S.Image, Agent->Graphics, Vbt, Size);
}

// Checks that the core started Name from a firmware volume file and prints
// which file and when.
bool ReportStarted(const char* Name, Started* S) {
  if (!Check("started by the core's dispatcher from a firmware volume file", StartedFromFlash(Name, S), Name))
    return false;
  Print("harness: ");
  Print(Name);
  Print(" started from the firmware volume file ");
  PrintGuid(S->File);
  Print(", image ");
  PrintDec(S->Order);
  PrintLine("");
  return true;
}

[[noreturn]] void PowerOff() {
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) __asm__ __volatile__("hlt");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FlashCheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  gHarnessImage = ImageHandle;
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  PrintLine("harness: flash boot");

  // A kernel that panics restarts the machine, and the boot manager starts this again.
  uint32_t Before = 0;
  UINTN Size = sizeof Before;
  if (!EFI_ERROR(gRT->GetVariable(ProgressName, &ProgressGuid, nullptr, &Size, &Before))) {
    Check("no second boot (the kernel restarted the machine)", false);
    PrintSummary();
    PowerOff();
  }

  // The platform drivers first: the policy needs the bridge's firmware-volume
  // protocol, and the drivers that consume the policies need the policy driver.
  Started Bridge{}, Policy{};
  bool BridgeStarted = ReportStarted("ProtocolBridgeDxe", &Bridge);
  bool Platform = ReportStarted("BoardPolicyDxe", &Policy) && BridgeStarted;
  if (Platform) Check("BoardPolicyDxe started after ProtocolBridgeDxe", Policy.Order > Bridge.Order);
  for (unsigned I = 0; I < kHarnessDriverCount; ++I) {
    const char* Name = kHarnessDrivers[I].Name;
    Started S{};
    if (!ReportStarted(Name, &S)) continue;
    if (Platform && !SameText(Name, "FlashMirrorDxe"))
      Check("started after BoardPolicyDxe, whose policy it consumes", S.Order > Policy.Order, Name);
    if (SameText(Name, "CoreTuneDxe")) CheckCoreTuneFromFlash(S);
    if (SameText(Name, "VideoTableDxe")) CheckVideoTableFromFlash(S);
    if (SameText(Name, "FlashMirrorDxe")) Check("RegionMirrorProtocol installed", Installed(REGION_MIRROR_PROTOCOL_GUID));
  }
  Check("Framework firmware-volume protocol over the core's volumes", Installed(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID));

  uint32_t One = 1;
  gRT->SetVariable(ProgressName, &ProgressGuid,
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                   sizeof One, &One);
  PrintSummary();
  // The guest also suspends to RAM, wakes on the RTC alarm, and checks again.
  // iomem=relaxed: the kernel would keep /dev/mem away from the NVS area, which
  // its memory map marks busy, and the guest reads it before and after S3.
  StartLinux(" ct_s3=1 iomem=relaxed");
  PowerOff();
}
