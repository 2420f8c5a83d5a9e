// Framework firmware-volume protocol; the section types read through it are
// those of the firmware file system.
#pragma once

#include "interfaces/pi/ffs.h"
#include "interfaces/uefi/base.h"

// Lays out the table through which a driver reads files and sections of a firmware volume by file
// GUID, or walks its files one by one.
constexpr EFI_GUID EFI_FIRMWARE_VOLUME_PROTOCOL_GUID = {
    0x389F751F, 0x1838, 0x4388, {0x83, 0x90, 0xCD, 0x81, 0x54, 0xBD, 0x27, 0xF8}};

struct EFI_FIRMWARE_VOLUME_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes);
  // With *Buffer null on entry the volume allocates the buffer from pool and the caller frees it;
  // otherwise *BufferSize must give the room available.
  EFI_STATUS(EFIAPI* ReadFile)
  (EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid, void** Buffer, UINTN* BufferSize, uint8_t* FoundType,
   uint32_t* FileAttributes, uint32_t* AuthenticationStatus);
  EFI_STATUS(EFIAPI* ReadSection)
  (EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid, uint8_t SectionType, UINTN SectionInstance,
   void** Buffer, UINTN* BufferSize, uint32_t* AuthenticationStatus);
  EFI_STATUS(EFIAPI* WriteFile)
  (EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint32_t NumberOfFiles, uint32_t WritePolicy, void* FileData);
  // Key points to a caller's buffer of KeySize bytes, zeroed before the first call and then passed
  // back unchanged to continue the walk.
  EFI_STATUS(EFIAPI* GetNextFile)
  (EFI_FIRMWARE_VOLUME_PROTOCOL* This, void* Key, uint8_t* FileType, EFI_GUID* NameGuid, uint32_t* Attributes,
   UINTN* Size);
  // Follows six 8-byte pointers, hence offset 48; 4 bytes of padding then align ParentHandle to
  // 56.
  uint32_t KeySize;
  EFI_HANDLE ParentHandle;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ReadFile) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_PROTOCOL) == 64);
