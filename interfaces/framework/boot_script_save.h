// Framework boot-script-save protocol and the opcodes of the S3 resume script.
#pragma once

#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};

constexpr uint16_t EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
constexpr uint16_t EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
constexpr uint16_t EFI_BOOT_SCRIPT_MEM_POLL_OPCODE = 0x09;
constexpr uint16_t EFI_ACPI_S3_RESUME_SCRIPT_TABLE = 0x00;

constexpr uint32_t EfiBootScriptWidthUint8 = 0;
constexpr uint32_t EfiBootScriptWidthUint32 = 2;

struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL {
  // Opcode arguments follow as variadic arguments (see the opcode list).
  EFI_STATUS(EFIAPI* Write)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, uint16_t OpCode, ...);
  EFI_STATUS(EFIAPI* CloseTable)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, EFI_PHYSICAL_ADDRESS* Address);
};
