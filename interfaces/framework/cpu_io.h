// Framework CPU I/O protocol.
#pragma once

#include "interfaces/uefi/base.h"

// Describes the protocol table for memory and port access, in which both address spaces share one
// function signature.
constexpr EFI_GUID EFI_CPU_IO_PROTOCOL_GUID = {
    0xB0732526, 0x38C8, 0x4B40, {0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45}};

constexpr uint32_t EfiCpuIoWidthUint8 = 0;

struct EFI_CPU_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_CPU_IO_PROTOCOL_IO_MEM)(EFI_CPU_IO_PROTOCOL* This, uint32_t Width, uint64_t Address,
                                                       UINTN Count, void* Buffer);
struct EFI_CPU_IO_PROTOCOL_ACCESS {
  EFI_CPU_IO_PROTOCOL_IO_MEM Read;
  EFI_CPU_IO_PROTOCOL_IO_MEM Write;
};
// Two function pointers of 8 bytes make up Mem, so Io starts at 2 * 8 = 16.
struct EFI_CPU_IO_PROTOCOL {
  EFI_CPU_IO_PROTOCOL_ACCESS Mem;
  EFI_CPU_IO_PROTOCOL_ACCESS Io;
};
static_assert(offsetof(EFI_CPU_IO_PROTOCOL, Io) == 16);
