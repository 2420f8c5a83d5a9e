// How a producer of the boot-script-save protocol reads a Write call: the
// variable arguments of the three S3 resume-script opcodes, in their order,
// into one record. Freestanding: the simulated core's recorder and the QEMU
// harness's stand-in both decode with it.
#pragma once

#include <stdint.h>

#include "interfaces/framework/boot_script_save.h"

// EFI_BOOT_SCRIPT_WIDTH codes to item sizes; 0 for a code the opcodes do not take.
constexpr unsigned BootScriptWidthBytes(uint32_t Width) { return Width < 4 ? 1u << Width : 0; }

struct BootScriptWrite {
  uint32_t Width;        // EFI_BOOT_SCRIPT_WIDTH code
  uint64_t Address;      // port or memory address
  uint64_t Count;        // writes: items at Buffer
  const void* Buffer;    // writes
  const void* BitMask;   // poll: wait until (value AND BitMask) = BitValue
  const void* BitValue;  // poll
  uint64_t Delay;        // poll: microseconds between reads
  uint64_t Polls;        // poll: reads at the most
};

// Reads the arguments that follow OpCode; false for any other opcode, whose
// arguments are unknown. Arguments is started after OpCode: the protocol fixes
// a 16-bit last named argument, and as every argument of the x64 convention
// has its own 8-byte slot, the variable part starts right after it (compilers
// warn about va_start after a promoted type; the warning does not apply).
inline bool ReadBootScriptWrite(uint16_t OpCode, __builtin_ms_va_list& Arguments, BootScriptWrite* Write) {
  *Write = BootScriptWrite{};
  switch (OpCode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
      Write->Width = __builtin_va_arg(Arguments, uint32_t);
      Write->Address = __builtin_va_arg(Arguments, uint64_t);
      Write->Count = __builtin_va_arg(Arguments, uint64_t);
      Write->Buffer = __builtin_va_arg(Arguments, const void*);
      return true;
    case EFI_BOOT_SCRIPT_MEM_POLL_OPCODE:
      Write->Width = __builtin_va_arg(Arguments, uint32_t);
      Write->Address = __builtin_va_arg(Arguments, uint64_t);
      Write->BitMask = __builtin_va_arg(Arguments, const void*);
      Write->BitValue = __builtin_va_arg(Arguments, const void*);
      Write->Delay = __builtin_va_arg(Arguments, uint64_t);
      Write->Polls = __builtin_va_arg(Arguments, uint64_t);
      return true;
    default:
      return false;
  }
}
