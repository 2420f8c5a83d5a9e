/*
 * Records boot-script entries from two protocols into one list and can replay them onto a board.
 * Both write functions unpack their variable arguments into a BootScriptWrite and hand it to
 * Record, which has Capture read the values at once, so later changes to the caller's buffers do
 * not matter. Entries keep the order of the calls, and Replay relies on that order. Save-state
 * opcodes are translated to the Framework numbering on the way in, so replay and the JSON form
 * need to know only one set.
 */
#include "sim/platform/boot_script.h"

#include <cstring>

namespace sim {

std::string BootScriptOpcodeName(uint16_t Opcode) {
  switch (Opcode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
      return "io_write";
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
      return "mem_write";
    case EFI_BOOT_SCRIPT_MEM_POLL_OPCODE:
      return "mem_poll";
    default:
      return "opcode_" + std::to_string(Opcode);
  }
}

namespace {

// Reads an item of up to 8 bytes and zero-extends it: on a little-endian host the two bytes 34 12
// give 0x1234.
uint64_t HostItem(const void* Source, unsigned Bytes) {
  uint64_t V = 0;
  std::memcpy(&V, Source, Bytes);
  return V;
}

// A memory write whose source is the register's own address (how the drivers
// save a register's current contents), or another modelled register, is read
// through the board; any other source is ordinary memory the caller holds.
uint64_t MemItem(Platform& P, uint64_t Register, uint64_t Source, unsigned Bytes) {
  Board& B = P.TheBoard();
  // A pool buffer may lie at an address that also looks like a modelled register, so it is read as
  // memory unless it is the target address itself.
  bool Pool = P.Core().FindBuffer(reinterpret_cast<const void*>(Source)) != nullptr;
  if (Source == Register || (!Pool && Source < (1ull << 32) && B.MmioKnown(Source))) return B.ReadMmio(Source, Bytes);
  return HostItem(reinterpret_cast<const void*>(Source), Bytes);
}

// A write's items as they read now, or a poll's mask and value;
// EFI_INVALID_PARAMETER for arguments the script cannot hold.
EFI_STATUS Capture(Platform& P, uint16_t OpCode, const BootScriptWrite& W, BootScriptEntry& E) {
  E.Width = W.Width;
  E.Address = W.Address;
  // A byte count of 0 stands for a width code that cannot be used; both paths below reject it
  // before reading through a pointer.
  unsigned Bytes = BootScriptWidthBytes(W.Width);
  if (OpCode == EFI_BOOT_SCRIPT_MEM_POLL_OPCODE) {
    E.Microseconds = W.Delay;
    E.Polls = W.Polls;
    if (Bytes == 0 || W.BitMask == nullptr || W.BitValue == nullptr) return EFI_INVALID_PARAMETER;
    E.Mask = HostItem(W.BitMask, Bytes);
    E.Value = HostItem(W.BitValue, Bytes);
    return EFI_SUCCESS;
  }
  E.Count = W.Count;
  if (Bytes == 0 || W.Buffer == nullptr || W.Count == 0 || W.Count > 0x10000) return EFI_INVALID_PARAMETER;
  auto* Values = static_cast<const uint8_t*>(W.Buffer);
  // Target and source advance together: three 32-bit items at 0x1000 go to 0x1000, 0x1004 and
  // 0x1008. When a memory write names its own register as the source, the two therefore stay equal
  // for every item.
  for (uint64_t I = 0; I < W.Count; ++I) {
    if (OpCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE)
      E.Values.push_back(HostItem(Values + I * Bytes, Bytes));
    else
      E.Values.push_back(MemItem(P, W.Address + I * Bytes, reinterpret_cast<uint64_t>(Values) + I * Bytes, Bytes));
  }
  return EFI_SUCCESS;
}

// Keeps an entry whose arguments were read, or rejects it as a fault of the
// recorder; Name is how the fault calls an opcode it does not know.
EFI_STATUS Record(BootScriptRecorder& R, uint16_t TableName, uint16_t OpCode, bool Known, const BootScriptWrite& W,
                  const std::string& Name) {
  Platform& P = *R.Plat;
  BootScriptEntry E;
  E.Table = TableName;
  E.Opcode = OpCode;
  E.Recorder = P.Core().RunningImage();
  // For an unknown opcode W is never looked at, since its arguments could not be read.
  EFI_STATUS Status = Known ? Capture(P, OpCode, W, E) : EFI_UNSUPPORTED;
  if (EFI_ERROR(Status)) {
    P.TheBoard().Fault("boot script: rejected " + (Known ? BootScriptOpcodeName(OpCode) : Name) + " entry from " +
                       E.Recorder);
    return Status;
  }
  // Reached only after a successful capture, so a rejected call leaves no partial entry in the
  // list.
  R.Entries.push_back(std::move(E));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Write(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, uint16_t OpCode, ...) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BootScriptRecorder& R = *reinterpret_cast<BootScriptRecorder::Interface*>(This)->Owner;
  __builtin_ms_va_list Args;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
  // The driver calls with the Microsoft calling convention, hence the ms variants. The warning is
  // silenced because OpCode, the last named parameter, is a 16-bit type that default argument
  // promotion would widen.
  __builtin_ms_va_start(Args, OpCode);
#pragma GCC diagnostic pop
  BootScriptWrite W;
  bool Known = ReadBootScriptWrite(OpCode, Args, &W);
  __builtin_ms_va_end(Args);
  return Record(R, TableName, OpCode, Known, W, BootScriptOpcodeName(OpCode));
}

// The current protocol's opcodes and argument order, into the entry of the
// one resume script: a memory poll takes the value before the mask.
EFI_STATUS EFIAPI SaveStateWrite(const EFI_S3_SAVE_STATE_PROTOCOL* This, UINTN OpCode, ...) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BootScriptRecorder& R = *reinterpret_cast<const BootScriptRecorder::SaveStateInterface*>(This)->Owner;
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, OpCode);
  BootScriptWrite W{};
  uint16_t Entry = 0;
  bool Known = true;
  switch (OpCode) {
    case S3_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case S3_BOOT_SCRIPT_MEM_WRITE_OPCODE:
      Entry =
          OpCode == S3_BOOT_SCRIPT_IO_WRITE_OPCODE ? EFI_BOOT_SCRIPT_IO_WRITE_OPCODE : EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE;
      ReadBootScriptWrite(Entry, Args, &W);
      break;
    case S3_BOOT_SCRIPT_MEM_POLL_OPCODE:
      Entry = EFI_BOOT_SCRIPT_MEM_POLL_OPCODE;
      // Each read consumes the next argument, so the order and types of these six lines must match
      // what the caller pushed.
      W.Width = __builtin_va_arg(Args, uint32_t);
      W.Address = __builtin_va_arg(Args, uint64_t);
      W.BitValue = __builtin_va_arg(Args, const void*);
      W.BitMask = __builtin_va_arg(Args, const void*);
      W.Delay = __builtin_va_arg(Args, uint64_t);
      W.Polls = __builtin_va_arg(Args, uint64_t);
      break;
    default:
      Known = false;
  }
  __builtin_ms_va_end(Args);
  // This protocol's call names no table, so its entries go to the resume script. Entry is still 0
  // for an unknown opcode, which is why the name is built from OpCode.
  return Record(R, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, Entry, Known, W, "save-state opcode_" + std::to_string(OpCode));
}

EFI_STATUS EFIAPI CloseTable(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, EFI_PHYSICAL_ADDRESS* Address) {
  return EFI_UNSUPPORTED;
}

}  // namespace

// Entries of other tables are skipped, but N counts them, so a problem's number is the index in
// Entries. A problem does not stop the replay.
BootScriptRecorder::ReplayResult BootScriptRecorder::Replay(Board& Target, uint16_t Table) const {
  ReplayResult Result;
  for (size_t N = 0; N < Entries.size(); ++N) {
    const BootScriptEntry& E = Entries[N];
    if (E.Table != Table) continue;
    unsigned Bytes = BootScriptWidthBytes(E.Width);
    switch (E.Opcode) {
      case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
        for (size_t I = 0; I < E.Values.size(); ++I)
          Target.WritePort(uint16_t(E.Address + I * Bytes), Bytes, uint32_t(E.Values[I]));
        break;
      case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
        for (size_t I = 0; I < E.Values.size(); ++I) Target.WriteMmio(E.Address + I * Bytes, Bytes, E.Values[I]);
        break;
      case EFI_BOOT_SCRIPT_MEM_POLL_OPCODE: {
        bool Matched = false;
        // Time advances after each miss, the last included: 3 polls of 10 microseconds give up
        // after 30000 ns. With 0 polls the register is never read and the entry is reported as
        // unmatched.
        for (uint64_t Poll = 0; Poll < E.Polls && !Matched; ++Poll) {
          // Only the read value is masked, so a Value with bits outside Mask can never match: mask
          // 0x0F with value 0x10 always runs out of polls.
          Matched = (Target.ReadMmio(E.Address, Bytes) & E.Mask) == E.Value;
          if (!Matched) Target.AdvanceNs(E.Microseconds * 1000);
        }
        if (!Matched)
          Result.Problems.push_back("entry " + std::to_string(N) + ": poll of " + Hex(E.Address) + " never matched");
        break;
      }
      default:
        Result.Problems.push_back("entry " + std::to_string(N) + ": unknown opcode " + std::to_string(E.Opcode));
        // Goes on to the next entry of the loop, past the Applied count. A poll that timed out
        // does reach that count.
        continue;
    }
    ++Result.Applied;
  }
  return Result;
}

// Polls carry mask, value and timing; other entries carry their list of values. The width code is
// turned into bits, so code 2 is written as 32.
Json BootScriptEntryToJson(const BootScriptEntry& E) {
  Json J = Json::object();
  J["table"] = E.Table;
  J["opcode"] = BootScriptOpcodeName(E.Opcode);
  J["width_bits"] = 8 * BootScriptWidthBytes(E.Width);
  J["address"] = Hex(E.Address);
  if (E.Opcode == EFI_BOOT_SCRIPT_MEM_POLL_OPCODE) {
    J["mask"] = Hex(E.Mask);
    J["value"] = Hex(E.Value);
    J["microseconds"] = E.Microseconds;
    J["polls"] = E.Polls;
  } else {
    Json Values = Json::array();
    for (uint64_t V : E.Values) Values.push_back(Hex(V));
    J["values"] = Values;
  }
  J["recorder"] = E.Recorder;
  return J;
}

BootScriptRecorder::BootScriptRecorder(Platform& P) : Plat(&P) {
  Iface.Protocol.Write = Write;
  Iface.Protocol.CloseTable = CloseTable;
  Iface.Owner = this;
  SaveState.Protocol.Write = SaveStateWrite;
  SaveState.Owner = this;
  // Stays null unless the older protocol is installed; with both generations, the second install
  // is given the first one's handle.
  EFI_HANDLE Handle = nullptr;
  if (P.Publishes().Older())
    Handle = P.Core().InstallPlatformProtocol(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, &Iface.Protocol);
  if (P.Publishes().Current())
    P.Core().InstallPlatformProtocol(EFI_S3_SAVE_STATE_PROTOCOL_GUID, &SaveState.Protocol, Handle);
}

BootScriptRecorder* FindBootScript(Platform& P) { return P.Find<BootScriptRecorder>(); }

}  // namespace sim
