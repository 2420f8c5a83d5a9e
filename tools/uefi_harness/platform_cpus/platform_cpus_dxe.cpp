// The flash boot's stand-in for a board's own ACPI code: the processor
// declarations a board's DSDT holds (\_PR.CPU0 to CPU7, PlatformCpus.asl),
// which QEMU's DSDT lacks. A driver of the firmware image carries them as a raw
// section of its own file and installs them the moment the core's ACPI table
// protocol appears, so they come before any processor SSDT in the XSDT.
#include "interfaces/pi/ffs.h"
#include "interfaces/uefi/acpi_table.h"
#include "interfaces/uefi/loaded_image.h"

namespace {

constexpr EFI_GUID FirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
struct FirmwareVolume2 {
  void* GetVolumeAttributes;
  void* SetVolumeAttributes;
  void* ReadFile;
  EFI_STATUS(EFIAPI* ReadSection)
  (FirmwareVolume2* This, const EFI_GUID* Name, uint8_t SectionType, UINTN Instance, void** Buffer, UINTN* Size,
   uint32_t* AuthenticationStatus);
};
static_assert(offsetof(FirmwareVolume2, ReadSection) == 24);

constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr uint8_t MediaDevicePath = 4, FirmwareFileSubType = 6;

EFI_BOOT_SERVICES* gBS;
void* gTable;
UINTN gTableSize;
EFI_EVENT gEvent;
void* gRegistration;

void EFIAPI InstallWhenReady(EFI_EVENT, void*) {
  EFI_ACPI_TABLE_PROTOCOL* Acpi = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, (void**)&Acpi))) return;
  UINTN Key = 0;
  Acpi->InstallAcpiTable(Acpi, gTable, gTableSize, &Key);
  gBS->FreePool(gTable);
  gBS->CloseEvent(gEvent);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PlatformCpusDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gBS = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  FirmwareVolume2* Volume = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void**)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  auto* Node = reinterpret_cast<const uint8_t*>(Loaded->FilePath);
  if (Node == nullptr || Node[0] != MediaDevicePath || Node[1] != FirmwareFileSubType) return EFI_NOT_FOUND;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &FirmwareVolume2ProtocolGuid, (void**)&Volume);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID Self;
  gBS->CopyMem(&Self, Node + 4, sizeof Self);
  uint32_t Authentication = 0;
  Status = Volume->ReadSection(Volume, &Self, EFI_SECTION_RAW, 0, &gTable, &gTableSize, &Authentication);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallWhenReady, nullptr, &gEvent);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->RegisterProtocolNotify(&EFI_ACPI_TABLE_PROTOCOL_GUID, gEvent, &gRegistration);
  if (EFI_ERROR(Status)) return Status;
  // Already there: install now.
  gBS->SignalEvent(gEvent);
  return EFI_SUCCESS;
}
