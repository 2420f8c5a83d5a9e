// The entry point: finds which older protocols the core lacks over which
// current ones, and installs all of them or, should one installation fail,
// none (those already installed are taken back).
#include "bridge/bridge.h"
#include "fwsupport/services.h"

BridgeState gBridge;

namespace {

// The handles that carry Protocol, into gBridge.Found; EFI_NOT_FOUND when none
// does, EFI_OUT_OF_RESOURCES when more do than the bridge has room for.
EFI_STATUS FindHandles(const EFI_GUID& Protocol, UINTN* Count) {
  UINTN Size = sizeof gBridge.Found;
  EFI_STATUS Status = BootServices()->LocateHandle(ByProtocol, &Protocol, nullptr, &Size, gBridge.Found);
  if (Status == EFI_BUFFER_TOO_SMALL) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(Status)) return Status;
  *Count = Size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

bool Carries(EFI_HANDLE Handle, const EFI_GUID& Protocol, void** Interface) {
  *Interface = nullptr;
  return !EFI_ERROR(BootServices()->HandleProtocol(Handle, &Protocol, Interface)) && *Interface != nullptr;
}

// Where the older protocol goes over the current one: the first handle carrying
// the current one, with its interface. Null handle when the core has the older
// protocol already (never twice) or lacks the current one.
EFI_HANDLE HandleToBridge(const EFI_GUID& Older, const EFI_GUID& Current, void** CurrentInterface) {
  void* Existing = nullptr;
  if (!EFI_ERROR(BootServices()->LocateProtocol(&Older, nullptr, &Existing))) return nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(FindHandles(Current, &Count)) || Count == 0) return nullptr;
  return Carries(gBridge.Found[0], Current, CurrentInterface) ? gBridge.Found[0] : nullptr;
}

// Every volume that carries the current protocol and not the older one.
EFI_STATUS FindVolumes() {
  UINTN Count = 0;
  EFI_STATUS Status = FindHandles(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Count);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  for (UINTN I = 0; I < Count; ++I) {
    void* Fv = nullptr;
    void* Fv2 = nullptr;
    if (Carries(gBridge.Found[I], EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &Fv)) continue;
    if (!Carries(gBridge.Found[I], EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Fv2)) continue;
    BridgeVolume& Volume = gBridge.Volumes[gBridge.VolumeCount++];
    BridgeFirmwareVolume(Volume, static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(Fv2));
    Volume.Handle = gBridge.Found[I];
  }
  return EFI_SUCCESS;
}

EFI_STATUS InstallOn(EFI_HANDLE Handle, const EFI_GUID& Protocol, void* Interface) {
  return BootServices()->InstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, Interface);
}

// One of the single protocols: installed on Handle (a null Handle: nothing to do).
EFI_STATUS Install(BridgeInstall& Record, EFI_HANDLE Handle, const EFI_GUID& Protocol, void* Interface) {
  if (Handle == nullptr) return EFI_SUCCESS;
  EFI_STATUS Status = InstallOn(Handle, Protocol, Interface);
  if (!EFI_ERROR(Status)) Record = BridgeInstall{Handle, Interface};
  return Status;
}

void TakeBack(BridgeInstall& Record, const EFI_GUID& Protocol) {
  if (Record.Handle != nullptr) BootServices()->UninstallProtocolInterface(Record.Handle, &Protocol, Record.Interface);
  Record = BridgeInstall{};
}

void TakeBackAll() {
  for (UINTN I = 0; I < gBridge.VolumeCount; ++I)
    if (gBridge.VolumeInstalled[I])
      BootServices()->UninstallProtocolInterface(gBridge.Volumes[I].Handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID,
                                                 &gBridge.Volumes[I].Fv);
  TakeBack(gBridge.AcpiSupportInstall, EFI_ACPI_SUPPORT_PROTOCOL_GUID);
  TakeBack(gBridge.BootScriptInstall, EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID);
  TakeBack(gBridge.MpServicesInstall, FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID);
  TakeBack(gBridge.CpuIoInstall, EFI_CPU_IO_PROTOCOL_GUID);
}

EFI_STATUS InstallAll() {
  EFI_STATUS Status = FindVolumes();
  if (EFI_ERROR(Status)) return Status;
  for (UINTN I = 0; I < gBridge.VolumeCount; ++I) {
    Status = InstallOn(gBridge.Volumes[I].Handle, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &gBridge.Volumes[I].Fv);
    if (EFI_ERROR(Status)) return Status;
    gBridge.VolumeInstalled[I] = true;
  }

  // The ACPI-support protocol needs both current ACPI protocols.
  void* AcpiTable = nullptr;
  void* AcpiSdt = nullptr;
  EFI_HANDLE Acpi = HandleToBridge(EFI_ACPI_SUPPORT_PROTOCOL_GUID, EFI_ACPI_TABLE_PROTOCOL_GUID, &AcpiTable);
  if (Acpi != nullptr && EFI_ERROR(BootServices()->LocateProtocol(&EFI_ACPI_SDT_PROTOCOL_GUID, nullptr, &AcpiSdt)))
    Acpi = nullptr;
  if (Acpi != nullptr)
    BridgeAcpiSupport(static_cast<EFI_ACPI_TABLE_PROTOCOL*>(AcpiTable), static_cast<EFI_ACPI_SDT_PROTOCOL*>(AcpiSdt));
  Status = Install(gBridge.AcpiSupportInstall, Acpi, EFI_ACPI_SUPPORT_PROTOCOL_GUID, &gBridge.AcpiSupport);
  if (EFI_ERROR(Status)) return Status;

  void* S3 = nullptr;
  EFI_HANDLE Script = HandleToBridge(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, EFI_S3_SAVE_STATE_PROTOCOL_GUID, &S3);
  if (Script != nullptr) BridgeBootScript(static_cast<EFI_S3_SAVE_STATE_PROTOCOL*>(S3));
  Status = Install(gBridge.BootScriptInstall, Script, EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, &gBridge.BootScript);
  if (EFI_ERROR(Status)) return Status;

  void* Mp = nullptr;
  EFI_HANDLE Processors = HandleToBridge(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, EFI_MP_SERVICES_PROTOCOL_GUID, &Mp);
  if (Processors != nullptr) BridgeMpServices(static_cast<EFI_MP_SERVICES_PROTOCOL*>(Mp));
  Status = Install(gBridge.MpServicesInstall, Processors, FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, &gBridge.MpServices);
  if (EFI_ERROR(Status)) return Status;

  // The two CPU I/O protocols share their table's layout, members and
  // signatures: the current interface serves the older GUID as it is.
  void* CpuIo = nullptr;
  EFI_HANDLE Io = HandleToBridge(EFI_CPU_IO_PROTOCOL_GUID, EFI_CPU_IO2_PROTOCOL_GUID, &CpuIo);
  return Install(gBridge.CpuIoInstall, Io, EFI_CPU_IO_PROTOCOL_GUID, CpuIo);
}

}  // namespace

// EFI_SUCCESS also when the core lacked nothing. On an error nothing of the
// bridge stays installed, so the core may unload the image.
extern "C" EFI_STATUS EFIAPI ProtocolBridgeDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  KeepServiceTables(ImageHandle, SystemTable);
  EFI_STATUS Status = InstallAll();
  if (EFI_ERROR(Status)) TakeBackAll();
  return Status;
}
