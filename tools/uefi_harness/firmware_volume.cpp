// A Framework firmware volume over FFS files held in memory: the files the
// build packaged, read from the harness's own disk and laid end to end.
#include "interfaces/framework/firmware_volume.h"
#include "tools/uefi_harness/harness.h"

namespace {

constexpr size_t FileHeaderSize = 24;
constexpr size_t LargeFileHeaderSize = 32;
constexpr uint8_t AttribLargeFile = 0x01;
constexpr size_t FileAlignment = 8;
constexpr size_t SectionAlignment = 4;

struct VolumeInstance {
  EFI_FIRMWARE_VOLUME_PROTOCOL Protocol;
  const uint8_t* Files;
  UINTN Size;
};
VolumeInstance gVolume;

uint32_t Read24(const uint8_t* Bytes) { return Bytes[0] | (uint32_t(Bytes[1]) << 8) | (uint32_t(Bytes[2]) << 16); }

struct FoundFile {
  uint8_t Type;
  const uint8_t* Data;
  UINTN DataSize;
};

bool FindFile(const EFI_GUID& Name, FoundFile* Out) {
  UINTN Offset = 0;
  while (Offset + FileHeaderSize <= gVolume.Size) {
    const uint8_t* Header = gVolume.Files + Offset;
    bool Large = (Header[19] & AttribLargeFile) != 0;
    UINTN HeaderSize = Large ? LargeFileHeaderSize : FileHeaderSize;
    uint64_t Size = Read24(Header + 20);
    if (Large) CopyMemory(&Size, Header + FileHeaderSize, sizeof Size);
    if (Size < HeaderSize || Size > gVolume.Size - Offset) return false;
    EFI_GUID FileName;
    CopyMemory(&FileName, Header, sizeof FileName);
    if (GuidEquals(FileName, Name)) {
      *Out = FoundFile{Header[18], Header + HeaderSize, UINTN(Size - HeaderSize)};
      return true;
    }
    Offset = (Offset + Size + FileAlignment - 1) / FileAlignment * FileAlignment;
  }
  return false;
}

EFI_STATUS Deliver(const uint8_t* Data, UINTN Size, void** Buffer, UINTN* BufferSize, PoolKind Kind) {
  if (*Buffer == nullptr) {
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size ? Size : 1, Buffer);
    if (EFI_ERROR(Status)) return Status;
    TrackHandedOut(*Buffer, Kind);
  } else if (*BufferSize < Size) {
    CopyMemory(*Buffer, Data, *BufferSize);
    *BufferSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMemory(*Buffer, Data, Size);
  *BufferSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL*, const EFI_GUID* NameGuid, void** Buffer, UINTN* BufferSize,
                           uint8_t* FoundType, uint32_t* FileAttributes, uint32_t* AuthenticationStatus) {
  if (NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr || FileAttributes == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  FoundFile File;
  if (!FindFile(*NameGuid, &File)) return EFI_NOT_FOUND;
  *FoundType = File.Type;
  *FileAttributes = 0;
  *AuthenticationStatus = 0;
  if (Buffer == nullptr) {  // an existence query
    *BufferSize = File.DataSize;
    return EFI_SUCCESS;
  }
  return Deliver(File.Data, File.DataSize, Buffer, BufferSize, PoolKind::FileData);
}

EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL*, const EFI_GUID* NameGuid, uint8_t SectionType,
                              UINTN SectionInstance, void** Buffer, UINTN* BufferSize, uint32_t* AuthenticationStatus) {
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  FoundFile File;
  if (!FindFile(*NameGuid, &File)) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  UINTN Offset = 0;
  UINTN Seen = 0;
  while (Offset + 4 <= File.DataSize) {
    const uint8_t* Header = File.Data + Offset;
    uint32_t Size = Read24(Header);
    UINTN HeaderSize = 4;
    if (Size == 0xFFFFFF) {
      if (Offset + 8 > File.DataSize) return EFI_NOT_FOUND;
      CopyMemory(&Size, Header + 4, sizeof Size);
      HeaderSize = 8;
    }
    if (Size < HeaderSize || Size > File.DataSize - Offset) return EFI_NOT_FOUND;
    if (Header[3] == SectionType && Seen++ == SectionInstance)
      return Deliver(Header + HeaderSize, Size - HeaderSize, Buffer, BufferSize, PoolKind::SectionData);
    Offset = (Offset + Size + SectionAlignment - 1) / SectionAlignment * SectionAlignment;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS InstallFirmwareVolume(const uint8_t* Files, UINTN Size) {
  gVolume.Files = Files;
  gVolume.Size = Size;
  gVolume.Protocol.ReadFile = ReadFile;
  gVolume.Protocol.ReadSection = ReadSection;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                       &gVolume.Protocol);
}
