// EFI_FIRMWARE_VOLUME2_PROTOCOL, the firmware-volume protocol of the PI
// standard (the one a core of today installs on every volume it finds).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

typedef uint64_t EFI_FV_ATTRIBUTES;
typedef uint32_t EFI_FV_FILE_ATTRIBUTES;

// File attributes ReadFile reports: log2 of the data alignment, and two bits the
// older protocol does not define.
constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F;
constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_FIXED = 0x00000100;
constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

// ReadFile and ReadSection filled a caller's buffer only in part.
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

struct EFI_FV_WRITE_FILE_DATA;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* ReadFile)
  (EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, void** Buffer, UINTN* BufferSize, uint8_t* FoundType,
   EFI_FV_FILE_ATTRIBUTES* FileAttributes, uint32_t* AuthenticationStatus);
  EFI_STATUS(EFIAPI* ReadSection)
  (EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, uint8_t SectionType, UINTN SectionInstance,
   void** Buffer, UINTN* BufferSize, uint32_t* AuthenticationStatus);
  EFI_STATUS(EFIAPI* WriteFile)
  (EFI_FIRMWARE_VOLUME2_PROTOCOL* This, uint32_t NumberOfFiles, uint32_t WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
  EFI_STATUS(EFIAPI* GetNextFile)
  (EFI_FIRMWARE_VOLUME2_PROTOCOL* This, void* Key, uint8_t* FileType, EFI_GUID* NameGuid,
   EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
  uint32_t KeySize;
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI* GetInfo)
  (EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType, UINTN* BufferSize, void* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)
  (EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType, UINTN BufferSize, const void* Buffer);
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 72);
