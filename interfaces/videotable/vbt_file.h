// The firmware-volume file that holds the video BIOS table.
#pragma once

#include "interfaces/uefi/base.h"

constexpr EFI_GUID VBT_FILE_GUID = {0x878AC2CC, 0x5343, 0x46F2, {0xB5, 0x63, 0x51, 0xF8, 0x9D, 0xAF, 0x56, 0xBA}};
