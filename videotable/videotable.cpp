#include "videotable/videotable.h"

#include "fwsupport/services.h"
#include "interfaces/framework/firmware_volume.h"
#include "interfaces/uefi/system_table.h"
#include "interfaces/videotable/gop_policy.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "interfaces/videotable/vbt_file.h"

VideoTableState gVideoTable;

EFI_STATUS EFIAPI GetLidState(uint32_t* LidStatus) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetVideoTable(EFI_PHYSICAL_ADDRESS* VbtAddress, uint32_t* VbtSize) {
  if (VbtAddress == nullptr || VbtSize == nullptr) return EFI_INVALID_PARAMETER;

  EFI_BOOT_SERVICES* Bs = BootServices();
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status =
      Bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;

  // Stays EFI_NOT_FOUND when no handle is returned or no volume interface can be obtained.
  EFI_STATUS Result = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_FIRMWARE_VOLUME_PROTOCOL* Fv = nullptr;
    Status = Bs->HandleProtocol(Handles[Index], &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, reinterpret_cast<void**>(&Fv));
    if (EFI_ERROR(Status) || Fv == nullptr) continue;

    // Fresh for every volume: a null buffer asks the volume to allocate one, and a
    // failed read must not leave a stale pointer and size for the next volume to fill.
    void* Buffer = nullptr;
    UINTN Size = 0;
    uint8_t FoundType = 0;
    uint32_t Attributes = 0;
    uint32_t AuthenticationStatus = 0;
    Result = Fv->ReadFile(Fv, &VBT_FILE_GUID, &Buffer, &Size, &FoundType, &Attributes, &AuthenticationStatus);
    if (!EFI_ERROR(Result)) {
      *VbtAddress = reinterpret_cast<uintptr_t>(Buffer);
      *VbtSize = static_cast<uint32_t>(Size);
      break;
    }
  }

  if (Handles != nullptr) Bs->FreePool(Handles);
  return Result;
}

extern "C" EFI_STATUS EFIAPI VideoTableDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  KeepServiceTables(ImageHandle, SystemTable);
  EFI_BOOT_SERVICES* Bs = BootServices();

  GopPolicyProtocol& Policy = gVideoTable.GopPolicy;
  Bs->SetMem(&Policy, sizeof(Policy), 0);
  Policy.GetLidState = GetLidState;
  Policy.GetVideoTable = GetVideoTable;
  Policy.Revision = GopPolicyProtocolRevision;

  EFI_HANDLE Handle = ImageHandle;
  Bs->InstallMultipleProtocolInterfaces(&Handle, &GOP_POLICY_PROTOCOL_GUID, &Policy, nullptr);

  // The protocol installed above points into this image, so every later outcome
  // returns EFI_SUCCESS and the image stays resident.
  void* SaPolicy = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&SYSTEM_AGENT_POLICY_PROTOCOL_GUID, nullptr, &SaPolicy))) return EFI_SUCCESS;
  gVideoTable.SaPolicy = static_cast<SystemAgentPolicyProtocol*>(SaPolicy);

  GraphicsConfig* Config = gVideoTable.SaPolicy == nullptr ? nullptr : gVideoTable.SaPolicy->Graphics;
  if (Config == nullptr) return EFI_SUCCESS;

  // Outputs stay untouched on failure, so the record can be the destination.
  GetVideoTable(&Config->VbtAddress, &Config->VbtSize);
  return EFI_SUCCESS;
}
