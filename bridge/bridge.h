// ProtocolBridgeDxe: on a firmware core that publishes only the current
// protocols, installs the older ones the drivers consume on top of them, each
// only where the older one is absent and the current one present.
#pragma once

#include "interfaces/framework/acpi_support.h"
#include "interfaces/framework/boot_script_save.h"
#include "interfaces/framework/firmware_volume.h"
#include "interfaces/framework/mp_services.h"
#include "interfaces/pi/acpi_sdt.h"
#include "interfaces/pi/cpu_io2.h"
#include "interfaces/pi/firmware_volume2.h"
#include "interfaces/pi/s3_save_state.h"
#include "interfaces/uefi/acpi_table.h"
#include "interfaces/uefi/mp_services.h"
#include "interfaces/uefi/system_table.h"

// Volumes the bridge serves; a core lays out a handful. The records live in the
// image, as every published interface of these drivers does.
constexpr UINTN BridgeVolumeSlots = 16;

// The older firmware-volume protocol of one volume.
struct BridgeVolume {
  EFI_FIRMWARE_VOLUME_PROTOCOL Fv;  // first: the interface pointer leads back to the record
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2;
  EFI_HANDLE Handle;
};

// An older protocol the bridge put on the handle of a current one.
struct BridgeInstall {
  EFI_HANDLE Handle;  // null until installed
  void* Interface;
};

struct BridgeState {
  BridgeVolume Volumes[BridgeVolumeSlots];
  UINTN VolumeCount;
  bool VolumeInstalled[BridgeVolumeSlots];
  // Handles the core reports, for one search at a time.
  EFI_HANDLE Found[BridgeVolumeSlots];

  EFI_ACPI_SUPPORT_PROTOCOL AcpiSupport;
  EFI_ACPI_TABLE_PROTOCOL* AcpiTable;
  EFI_ACPI_SDT_PROTOCOL* AcpiSdt;
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL BootScript;
  EFI_S3_SAVE_STATE_PROTOCOL* S3SaveState;
  FRAMEWORK_EFI_MP_SERVICES_PROTOCOL MpServices;
  EFI_MP_SERVICES_PROTOCOL* CurrentMpServices;

  BridgeInstall AcpiSupportInstall;
  BridgeInstall BootScriptInstall;
  BridgeInstall MpServicesInstall;
  BridgeInstall CpuIoInstall;
};

// Zero at image load.
extern BridgeState gBridge;

extern "C" EFI_STATUS EFIAPI ProtocolBridgeDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Each fills its interface record over the current protocol found.
void BridgeFirmwareVolume(BridgeVolume& Volume, EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2);
void BridgeAcpiSupport(EFI_ACPI_TABLE_PROTOCOL* AcpiTable, EFI_ACPI_SDT_PROTOCOL* AcpiSdt);
void BridgeBootScript(EFI_S3_SAVE_STATE_PROTOCOL* S3SaveState);
void BridgeMpServices(EFI_MP_SERVICES_PROTOCOL* MpServices);
