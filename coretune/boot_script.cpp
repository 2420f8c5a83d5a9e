// S3 boot-script recording: memory-mapped and I/O settings are lost in S3, so
// the writes that resume must repeat are appended to the resume script.
#include "coretune/coretune.h"
#include "fwsupport/services.h"

EFI_STATUS LocateBootScriptSave() {
  void* Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, nullptr, &Interface)))
    Interface = nullptr;
  CoreTune().BootScriptSave = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(Interface);
  return EFI_SUCCESS;
}

// Each recorder passes the opcode's arguments through in the protocol's order
// and reports the protocol's own status, so a lost entry is not hidden.
EFI_STATUS RecordIoWrite(uint32_t Table, uint32_t Width, uint64_t Port, uint64_t Count, const void* Values) {
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Script = CoreTune().BootScriptSave;
  if (Script == nullptr) return EFI_NOT_FOUND;
  return Script->Write(Script, uint16_t(Table), EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, Width, Port, Count, Values);
}

EFI_STATUS RecordMemWrite(uint32_t Table, uint32_t Width, uint64_t Address, uint64_t Count, const void* Values) {
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Script = CoreTune().BootScriptSave;
  if (Script == nullptr) return EFI_NOT_FOUND;
  return Script->Write(Script, uint16_t(Table), EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, Count, Values);
}

EFI_STATUS RecordMemPoll(uint32_t Table, uint32_t Width, uint64_t Address, const void* BitMask, const void* BitValue,
                         uint64_t Microseconds, uint64_t Polls) {
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Script = CoreTune().BootScriptSave;
  if (Script == nullptr) return EFI_NOT_FOUND;
  return Script->Write(Script, uint16_t(Table), EFI_BOOT_SCRIPT_MEM_POLL_OPCODE, Width, Address, BitMask, BitValue,
                       Microseconds, Polls);
}
