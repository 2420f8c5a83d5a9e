// EFI_LOADED_IMAGE_PROTOCOL: what the core knows of a loaded image.
#pragma once

#include "interfaces/uefi/system_table.h"

// Describes one loaded image: HandleProtocol on the image's handle with the GUID below yields this
// record.
struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
// The two 32-bit memory types sit at 0x50 and 0x54, leaving no padding before Unload.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58);

constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
