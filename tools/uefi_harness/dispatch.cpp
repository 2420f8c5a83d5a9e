// The drop-in FFS files in the core's own dispatcher: the system's driver files
// are laid into a firmware volume image, handed to the core, and dispatched as
// the protocols their dependency expressions name appear one by one.
#include "generated/dxe_modules.h"
#include "generated/harness_drivers.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "interfaces/pi/ffs.h"
#include "tools/uefi_harness/harness.h"

namespace {

constexpr EFI_GUID DxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};

// Only the members used here are typed; the rest keep their slots.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void* GcdServices[13];
  EFI_STATUS(EFIAPI* Dispatch)();
  void* Schedule;
  void* Trust;
  EFI_STATUS(EFIAPI* ProcessFirmwareVolume)
  (const void* FirmwareVolumeHeader, UINTN Size, EFI_HANDLE* FirmwareVolumeHandle);
};
static_assert(offsetof(DXE_SERVICES, Dispatch) == 0x80);
static_assert(offsetof(DXE_SERVICES, ProcessFirmwareVolume) == 0x98);

// The volume header with its one run of blocks, then the entry that ends the block map.
struct FirmwareVolumeHeader {
  EFI_FIRMWARE_VOLUME_HEADER Fv;
  EFI_FV_BLOCK_MAP_ENTRY MapEnd;
};
static_assert(offsetof(FirmwareVolumeHeader, MapEnd) == 64);
static_assert(sizeof(FirmwareVolumeHeader) == 72);

// Readable (disable and enable capabilities, enabled), memory-mapped, erase
// polarity 0: the form the packaged files are in.
constexpr uint32_t FvAttributes =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_MEMORY_MAPPED;
constexpr uint32_t FvBlockSize = 0x1000;

DXE_SERVICES* LocateDxeServices() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I)
    if (GuidEquals(gST->ConfigurationTable[I].VendorGuid, DxeServicesTableGuid))
      return static_cast<DXE_SERVICES*>(gST->ConfigurationTable[I].VendorTable);
  return nullptr;
}

// The files exactly as packaged, each on an 8-byte boundary after the header.
bool BuildDriverVolume(uint8_t** Volume, UINTN* Size) {
  uint8_t* Files[kHarnessDriverCount] = {};
  UINTN Sizes[kHarnessDriverCount] = {};
  UINTN Used = sizeof(FirmwareVolumeHeader);
  for (unsigned I = 0; I < kHarnessDriverCount; ++I) {
    if (EFI_ERROR(ReadBootFile(kHarnessDrivers[I].FfsPath, &Files[I], &Sizes[I]))) return false;
    Used = FfsAlignUp(Used, FfsFileAlignment);
    Used += Sizes[I];
  }
  UINTN Length = (Used + FvBlockSize - 1) / FvBlockSize * FvBlockSize;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Length / FvBlockSize, &Pages))) return false;
  auto* V = reinterpret_cast<uint8_t*>(Pages);
  gBS->SetMem(V, Length, 0);

  FirmwareVolumeHeader H{};
  H.Fv.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  H.Fv.FvLength = Length;
  H.Fv.Signature = EFI_FVH_SIGNATURE;
  H.Fv.Attributes = FvAttributes;
  H.Fv.HeaderLength = sizeof H;
  H.Fv.Revision = EFI_FVH_REVISION;
  H.Fv.BlockMap[0] = EFI_FV_BLOCK_MAP_ENTRY{uint32_t(Length / FvBlockSize), FvBlockSize};
  uint16_t Sum = 0;
  auto* Words = reinterpret_cast<const uint16_t*>(&H);
  for (size_t I = 0; I < sizeof H / 2; ++I) Sum = uint16_t(Sum + Words[I]);
  H.Fv.Checksum = uint16_t(0 - Sum);
  CopyMemory(V, &H, sizeof H);

  UINTN Offset = sizeof H;
  for (unsigned I = 0; I < kHarnessDriverCount; ++I) {
    Offset = FfsAlignUp(Offset, FfsFileAlignment);
    CopyMemory(V + Offset, Files[I], Sizes[I]);
    Offset += Sizes[I];
    gBS->FreePool(Files[I]);
  }
  *Volume = V;
  *Size = Length;
  return true;
}

bool Installed(const EFI_GUID& Protocol) {
  void* Interface = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&Protocol, nullptr, &Interface));
}

// Each of the system's drivers, by its module description: dispatched exactly
// when every protocol of its dependency expression is installed, which the first
// protocol it produces shows.
void DispatchAndExpect(DXE_SERVICES* Dxe, const char* Step) {
  EFI_STATUS Status = Dxe->Dispatch();
  Print("harness: dispatch ");
  Print(Step);
  Print(" status ");
  PrintHex(Status);
  PrintLine("");
  for (const DxeModule& M : kDxeModules) {
    if (M.Part != DxeModulePart::System || M.ProducesCount == 0) continue;
    bool Due = true;
    for (unsigned I = 0; I < M.DepexCount; ++I) Due = Due && Installed(M.Depex[I]);
    // "NAME dispatched" or "NAME held back"
    char Name[64] = {};
    const char* Parts[] = {M.Name, Due ? " dispatched" : " held back"};
    size_t Used = 0;
    for (const char* Part : Parts)
      for (; *Part != 0 && Used + 1 < sizeof Name; ++Part) Name[Used++] = *Part;
    Check(Name, Installed(M.Produces[0]) == Due, Step);
  }
}

}  // namespace

bool DispatchDriverVolume(const uint8_t* Files, UINTN FilesSize) {
  DXE_SERVICES* Dxe = LocateDxeServices();
  if (!Check("DXE services table found", Dxe != nullptr)) return false;
  uint8_t* Volume = nullptr;
  UINTN Size = 0;
  if (!Check("driver FFS files laid into a volume image", BuildDriverVolume(&Volume, &Size))) return false;
  EFI_HANDLE Handle = nullptr;
  if (!CheckValue("core accepts the volume", Dxe->ProcessFirmwareVolume(Volume, Size, &Handle), EFI_SUCCESS))
    return false;

  DispatchAndExpect(Dxe, "with no platform protocol:");
  CheckValue("Framework firmware volume installed", InstallFirmwareVolume(Files, FilesSize), EFI_SUCCESS);
  DispatchAndExpect(Dxe, "with the firmware volume:");
  CheckValue("system-agent policy installed", InstallSystemAgentPolicy(), EFI_SUCCESS);
  DispatchAndExpect(Dxe, "with the system-agent policy:");
  CheckValue("power-management policy installed", InstallPmPolicy(), EFI_SUCCESS);
  DispatchAndExpect(Dxe, "with the power-management policy:");
  unsigned CpuSsdts = 0;
  for (unsigned I = 0; I < XsdtEntryCount(); ++I) {
    const EFI_ACPI_DESCRIPTION_HEADER* T = XsdtEntry(I);
    if (T != nullptr && SameBytes(T->Signature, "SSDT", 4) && SameBytes(T->OemTableId, "CpuSsdt\0", 8)) ++CpuSsdts;
  }
  CheckValue("dispatched CoreTuneDxe installed CpuSsdt", CpuSsdts, 1);
  return Installed(REGION_MIRROR_PROTOCOL_GUID);
}
