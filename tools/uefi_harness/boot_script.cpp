// Framework boot-script save: records each entry as written, with the value the
// pointer led to at recording time (the first item for writes, mask for polls).
#include <stdarg.h>

#include "interfaces/framework/boot_script_save.h"
#include "tools/uefi_harness/harness.h"

BootScriptRecord gBootScript;

namespace {

uint64_t ReadValue(uint32_t Width, const void* Values) {
  if (Values == nullptr) return 0;
  switch (Width) {
    case EfiBootScriptWidthUint8:
      return *static_cast<const uint8_t*>(Values);
    case 1:
      return *static_cast<const uint16_t*>(Values);
    case EfiBootScriptWidthUint32:
      return *static_cast<const uint32_t*>(Values);
    default:
      return *static_cast<const uint64_t*>(Values);
  }
}

EFI_STATUS EFIAPI Write(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, uint16_t TableName, uint16_t OpCode, ...) {
  BootScriptEntry E{TableName, OpCode, 0, 0, 0, 0};
  va_list Args;
  // The protocol fixes a 16-bit last named argument; in the x64 convention
  // every argument has its own 8-byte slot, so the variable part starts after it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
  va_start(Args, OpCode);
#pragma clang diagnostic pop
  switch (OpCode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE: {
      E.Width = va_arg(Args, uint32_t);
      E.Address = va_arg(Args, uint64_t);
      E.Count = va_arg(Args, uint64_t);
      E.Value = ReadValue(E.Width, va_arg(Args, const void*));
      break;
    }
    case EFI_BOOT_SCRIPT_MEM_POLL_OPCODE: {
      E.Width = va_arg(Args, uint32_t);
      E.Address = va_arg(Args, uint64_t);
      E.Value = ReadValue(E.Width, va_arg(Args, const void*));  // bit mask
      (void)va_arg(Args, const void*);                          // bit value
      (void)va_arg(Args, uint64_t);                             // delay
      E.Count = va_arg(Args, uint64_t);                         // polls
      break;
    }
    default:
      va_end(Args);
      return EFI_UNSUPPORTED;
  }
  va_end(Args);
  if (gBootScript.Count == MaxBootScriptEntries) {
    ++gBootScript.Dropped;
    return EFI_OUT_OF_RESOURCES;
  }
  gBootScript.Entries[gBootScript.Count++] = E;
  return EFI_SUCCESS;
}

EFI_BOOT_SCRIPT_SAVE_PROTOCOL gBootScriptSave = {Write, nullptr};

}  // namespace

EFI_STATUS InstallBootScriptSave() {
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                       &gBootScriptSave);
}
