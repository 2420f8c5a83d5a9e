// Framework boot-script save: records each entry as written, with the value the
// pointer led to at recording time (the first item for writes, mask for polls).
#include "interfaces/framework/boot_script_write.h"
#include "tools/uefi_harness/harness.h"

// Decodes each boot-script write from its variable arguments into one flat record and appends it
// to a fixed array in call order. Once the array is full, further entries are only counted as
// dropped and the caller gets an error.
BootScriptRecord gBootScript;

namespace {

uint64_t ReadValue(uint32_t Width, const void* Values) {
  // Zeroed first because a narrow width fills only the low bytes; a null pointer records 0.
  uint64_t Value = 0;
  if (Values != nullptr) CopyMemory(&Value, Values, BootScriptWidthBytes(Width));
  return Value;
}

EFI_STATUS EFIAPI Write(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, uint16_t TableName, uint16_t OpCode, ...) {
  // EFIAPI callers pass arguments by the Microsoft x64 convention, which needs the matching
  // va_list type.
  __builtin_ms_va_list Args;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
  __builtin_ms_va_start(Args, OpCode);
#pragma clang diagnostic pop
  BootScriptWrite W;
  bool Known = ReadBootScriptWrite(OpCode, Args, &W);
  __builtin_ms_va_end(Args);
  // An opcode the decoder does not know leaves no record and does not count as dropped.
  if (!Known) return EFI_UNSUPPORTED;
  bool Poll = OpCode == EFI_BOOT_SCRIPT_MEM_POLL_OPCODE;
  BootScriptEntry E{
      TableName, OpCode, W.Width, W.Address, Poll ? W.Polls : W.Count, ReadValue(W.Width, Poll ? W.BitMask : W.Buffer)};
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
