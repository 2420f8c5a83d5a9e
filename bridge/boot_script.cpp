// The older boot-script-save protocol over EFI_S3_SAVE_STATE_PROTOCOL: the
// entries the drivers record (I/O write, memory write, memory poll) become the
// same entries of the core's own S3 resume script, which it replays on wake.
// Another table, another opcode or a CloseTable cannot be carried over and is
// refused with EFI_UNSUPPORTED, so that nothing is dropped without a word.
#include "bridge/bridge.h"
#include "interfaces/framework/boot_script_write.h"

namespace {

EFI_STATUS EFIAPI Write(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, uint16_t OpCode, ...) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (TableName != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) return EFI_UNSUPPORTED;
  __builtin_ms_va_list Arguments;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  __builtin_ms_va_start(Arguments, OpCode);
#pragma GCC diagnostic pop
  BootScriptWrite W;
  bool Known = ReadBootScriptWrite(OpCode, Arguments, &W);
  __builtin_ms_va_end(Arguments);
  if (!Known) return EFI_UNSUPPORTED;

  EFI_S3_SAVE_STATE_PROTOCOL* S3 = gBridge.S3SaveState;
  switch (OpCode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
      return S3->Write(S3, S3_BOOT_SCRIPT_IO_WRITE_OPCODE, W.Width, W.Address, UINTN(W.Count), W.Buffer);
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
      return S3->Write(S3, S3_BOOT_SCRIPT_MEM_WRITE_OPCODE, W.Width, W.Address, UINTN(W.Count), W.Buffer);
    default:  // EFI_BOOT_SCRIPT_MEM_POLL_OPCODE: the value before the mask
      return S3->Write(S3, S3_BOOT_SCRIPT_MEM_POLL_OPCODE, W.Width, W.Address, W.BitValue, W.BitMask, W.Delay, W.Polls);
  }
}

EFI_STATUS EFIAPI CloseTable(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, EFI_PHYSICAL_ADDRESS* Address) {
  return EFI_UNSUPPORTED;
}

}  // namespace

void BridgeBootScript(EFI_S3_SAVE_STATE_PROTOCOL* S3SaveState) {
  gBridge.BootScript.Write = Write;
  gBridge.BootScript.CloseTable = CloseTable;
  gBridge.S3SaveState = S3SaveState;
}
