// A Framework firmware volume over FFS files held in memory: the files the
// build packaged, read from the harness's own disk and laid end to end.
#include "interfaces/framework/firmware_volume.h"

#include "interfaces/pi/ffs.h"
#include "tools/uefi_harness/harness.h"

namespace {

// Serves files and sections out of one block of memory through the Framework firmware-volume
// protocol. ReadFile and ReadSection both walk the block with FindFile and pass the bytes to
// Deliver, which copies them out, so callers never get a pointer into the block.
// InstallFirmwareVolume fills the single gVolume before publishing it, and the block must stay in
// place as long as the protocol is used.
struct VolumeInstance {
  EFI_FIRMWARE_VOLUME_PROTOCOL Protocol;
  const uint8_t* Files;
  UINTN Size;
};
VolumeInstance gVolume;

struct FoundFile {
  uint8_t Type;
  const uint8_t* Data;
  UINTN DataSize;
};

bool FindFile(const EFI_GUID& Name, FoundFile* Out) {
  UINTN Offset = 0;
  // Also ends the walk when alignment has carried Offset past the end, which keeps the Size -
  // Offset subtractions below from wrapping.
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= gVolume.Size) {
    const uint8_t* Header = gVolume.Files + Offset;
    EFI_FFS_FILE_HEADER H;
    CopyMemory(&H, Header, sizeof H);
    UINTN HeaderSize = FfsFileHeaderSize(H.Attributes);
    if (HeaderSize > gVolume.Size - Offset) return false;
    uint64_t Size = FfsFileSize(Header);
    // A size below the header's would make DataSize wrap, and a size of 0 would keep the walk on
    // the same file for ever.
    if (Size < HeaderSize || Size > gVolume.Size - Offset) return false;
    if (GuidEquals(H.Name, Name)) {
      *Out = FoundFile{H.Type, Header + HeaderSize, UINTN(Size - HeaderSize)};
      return true;
    }
    Offset = FfsAlignUp(Offset + Size, FfsFileAlignment);
  }
  return false;
}

EFI_STATUS Deliver(const uint8_t* Data, UINTN Size, void** Buffer, UINTN* BufferSize, PoolKind Kind) {
  if (*Buffer == nullptr) {
    // An empty file or section still gets a one-byte allocation, so success comes with a real
    // buffer to release.
    EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size ? Size : 1, Buffer);
    if (EFI_ERROR(Status)) return Status;
    TrackHandedOut(*Buffer, Kind);
  } else if (*BufferSize < Size) {
    // The caller gets as much as fits. The copy must come before BufferSize is overwritten with
    // the full size needed.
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
  // A null Buffer asks only for type and size; a Buffer that points to a null pointer makes
  // Deliver allocate.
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
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= File.DataSize) {
    const uint8_t* Header = File.Data + Offset;
    FfsSection S;
    if (!FfsReadSection(Header, File.DataSize - Offset, &S)) return EFI_NOT_FOUND;
    // Seen advances only on sections of the wanted type. For instance 1 the first match compares 0
    // with 1 and goes on, and the second compares 1 with 1 and is delivered.
    if (S.Type == SectionType && Seen++ == SectionInstance)
      return Deliver(Header + S.HeaderSize, S.Size - S.HeaderSize, Buffer, BufferSize, PoolKind::SectionData);
    Offset = FfsAlignUp(Offset + S.Size, FfsSectionAlignment);
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS InstallFirmwareVolume(const uint8_t* Files, UINTN Size) {
  // The pointer is kept and the files are not copied.
  gVolume.Files = Files;
  gVolume.Size = Size;
  gVolume.Protocol.ReadFile = ReadFile;
  gVolume.Protocol.ReadSection = ReadSection;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                       &gVolume.Protocol);
}
