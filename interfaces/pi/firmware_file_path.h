// The device-path node that names a firmware file: the FilePath a core gives an
// image it loaded from a firmware volume, whose handle is the image's DeviceHandle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(offsetof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName) == 4);
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
