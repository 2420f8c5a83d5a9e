// The older firmware-volume protocol over EFI_FIRMWARE_VOLUME2_PROTOCOL: the
// members the drivers call, reading files and sections with the older contract
// (a null *Buffer asks the volume to allocate, a caller's buffer is filled up
// to *BufferSize with a warning when short); the rest EFI_UNSUPPORTED.
#include "bridge/bridge.h"

namespace {

EFI_FIRMWARE_VOLUME2_PROTOCOL* CurrentOf(EFI_FIRMWARE_VOLUME_PROTOCOL* This) {
  return reinterpret_cast<BridgeVolume*>(This)->Fv2;
}

// Outputs are written only on success (warnings included): a failed read leaves
// the caller's pointer and size as they were.
EFI_STATUS EFIAPI ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid, void** Buffer,
                           UINTN* BufferSize, uint8_t* FoundType, uint32_t* FileAttributes,
                           uint32_t* AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2 = CurrentOf(This);
  void* Data = Buffer != nullptr ? *Buffer : nullptr;
  UINTN Size = *BufferSize;
  uint8_t Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  uint32_t Authentication = 0;
  // No Buffer at all asks for the size, type and attributes only, in both generations.
  EFI_STATUS Status =
      Fv2->ReadFile(Fv2, NameGuid, Buffer != nullptr ? &Data : nullptr, &Size, &Type, &Attributes, &Authentication);
  if (EFI_ERROR(Status)) return Status;
  if (Buffer != nullptr) *Buffer = Data;
  *BufferSize = Size;
  *FoundType = Type;
  // The older protocol defines only the alignment bits.
  *FileAttributes = Attributes & EFI_FV_FILE_ATTRIB_ALIGNMENT;
  *AuthenticationStatus = Authentication;
  return Status;
}

EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid, uint8_t SectionType,
                              UINTN SectionInstance, void** Buffer, UINTN* BufferSize, uint32_t* AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2 = CurrentOf(This);
  void* Data = *Buffer;
  UINTN Size = *BufferSize;
  uint32_t Authentication = 0;
  EFI_STATUS Status = Fv2->ReadSection(Fv2, NameGuid, SectionType, SectionInstance, &Data, &Size, &Authentication);
  if (EFI_ERROR(Status)) return Status;
  *Buffer = Data;
  *BufferSize = Size;
  *AuthenticationStatus = Authentication;
  return Status;
}

EFI_STATUS EFIAPI GetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI WriteFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint32_t NumberOfFiles, uint32_t WritePolicy,
                            void* FileData) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, void* Key, uint8_t* FileType, EFI_GUID* NameGuid,
                              uint32_t* Attributes, UINTN* Size) {
  return EFI_UNSUPPORTED;
}

}  // namespace

void BridgeFirmwareVolume(BridgeVolume& Volume, EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2) {
  Volume.Fv.GetVolumeAttributes = GetVolumeAttributes;
  Volume.Fv.SetVolumeAttributes = SetVolumeAttributes;
  Volume.Fv.ReadFile = ReadFile;
  Volume.Fv.ReadSection = ReadSection;
  Volume.Fv.WriteFile = WriteFile;
  Volume.Fv.GetNextFile = GetNextFile;
  Volume.Fv.KeySize = Fv2->KeySize;
  Volume.Fv.ParentHandle = Fv2->ParentHandle;
  Volume.Fv2 = Fv2;
}
