// EFI_S3_SAVE_STATE_PROTOCOL: the S3 resume script of a core of today. It has
// one script (no table number) and numbers its opcodes in its own way; the
// PI standard names them EFI_BOOT_SCRIPT_*_OPCODE, the names the older
// boot-script-save protocol's header takes for its numbering, so they carry
// an S3_ prefix here. The variable arguments of an opcode follow OpCode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_S3_SAVE_STATE_PROTOCOL_GUID = {
    0xE857CAF6, 0xC046, 0x45DC, {0xBE, 0x3F, 0xEE, 0x07, 0x65, 0xFB, 0xA8, 0x87}};

// Width, Address (UINT64), Count (UINTN), Buffer: as the older protocol.
constexpr UINTN S3_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
constexpr UINTN S3_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
constexpr UINTN S3_BOOT_SCRIPT_DISPATCH_2_OPCODE = 0x09;
// Width, Address (UINT64), Data (the value, VOID*), DataMask (VOID*), Delay
// (UINT64, microseconds between reads), LoopTimes (UINT64): value before mask,
// where the older protocol's memory poll takes the mask first.
constexpr UINTN S3_BOOT_SCRIPT_MEM_POLL_OPCODE = 0x0E;

struct EFI_S3_SAVE_STATE_PROTOCOL {
  EFI_STATUS(EFIAPI* Write)(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...);
  void* Insert;
  void* Label;
  void* Compare;
};
static_assert(offsetof(EFI_S3_SAVE_STATE_PROTOCOL, Write) == 0);
static_assert(sizeof(EFI_S3_SAVE_STATE_PROTOCOL) == 32);
