// Boot-message console: shows the mirror's success message.
#pragma once

#include <stddef.h>

#include "interfaces/uefi/base.h"

// Declares the table through which a text message reaches the boot console; one pointer-sized slot
// puts ShowMessage at offset 8.
constexpr EFI_GUID BOOT_MESSAGE_PROTOCOL_GUID = {
    0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};

struct BootMessageProtocol {
  void* Reserved;
  EFI_STATUS(EFIAPI* ShowMessage)(const CHAR16* Message);
};
static_assert(offsetof(BootMessageProtocol, ShowMessage) == 0x08);
