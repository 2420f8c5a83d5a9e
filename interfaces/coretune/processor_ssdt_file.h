// The firmware-volume file that holds the processor SSDTs.
#pragma once

#include "interfaces/uefi/base.h"

constexpr EFI_GUID PROCESSOR_SSDT_FILE_GUID = {
    0xC38FB0E2, 0x0C43, 0x49C9, {0xB5, 0x44, 0x9B, 0x17, 0xAA, 0x4D, 0xCB, 0xA3}};
