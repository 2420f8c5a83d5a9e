// EFI_CPU_IO2_PROTOCOL: memory and port access of a core of today. Its table
// has the members, order and signatures of the older CPU I/O protocol.
#pragma once

#include "interfaces/framework/cpu_io.h"
#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_CPU_IO2_PROTOCOL_GUID = {
    0xAD61F191, 0xAE5F, 0x4C0E, {0xB9, 0xFA, 0xE8, 0x69, 0xD2, 0x88, 0xC6, 0x4F}};

typedef EFI_CPU_IO_PROTOCOL EFI_CPU_IO2_PROTOCOL;
