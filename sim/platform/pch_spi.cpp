// SPI host controller, SMM flash handler and SMM-base protocol of the simulated
// platform. The handler runs synchronously inside the write to port 0xB2.
#include "sim/platform/pch_spi.h"

#include <algorithm>
#include <cstring>

#include "interfaces/flashmirror/spi_smm_request.h"
#include "fwsupport/bits.h"
#include "sim/board/chipset.h"
#include "sim/board/registers.h"

namespace sim {

namespace {

constexpr uint8_t kSpiSmiCommand = 0x2A;
constexpr uint8_t kSpiSmiData = 0xA5;
constexpr uint32_t kProgramChunk = 64;  // bytes per program cycle, within one page

PchSpiController* Owner(PchSpiProtocol* This) {
  return reinterpret_cast<PchSpiController::ProtocolRecord*>(This)->Owner;
}

EFI_STATUS EFIAPI SpiInit(PchSpiProtocol* This, SpiInitTable* Table) {
  PchSpiController* C = Owner(This);
  ++C->InitCalls;
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  // With InitRejects at 2, calls one and two are refused and the third succeeds. Calls with a null
  // table are counted too.
  EFI_STATUS Status = C->InitCalls <= C->InitRejects ? EFI_UNSUPPORTED : EFI_SUCCESS;
  C->InitLog.push_back({Table, Table->BiosStartOffset, Table->BiosSize, Status, C->Log.size()});
  if (EFI_ERROR(Status)) return Status;
  // Only the pointer is kept, so the caller's table must stay in place while commands run. A
  // rejected call leaves an earlier table in force.
  C->Table = Table;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpiExecute(PchSpiProtocol* This, uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex, BOOLEAN DataCycle,
                             BOOLEAN Atomic, BOOLEAN ShiftOut, UINTN Address, uint32_t DataByteCount, uint8_t* Buffer,
                             uint32_t SpiRegionType) {
  return Owner(This)->Execute(OpcodeIndex, PrefixOpcodeIndex, DataCycle != 0, Atomic != 0, ShiftOut != 0, Address,
                              DataByteCount, Buffer, SpiRegionType);
}

EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* Result) {
  PchSpiController* C = reinterpret_cast<PchSpiController::SmmBaseRecord*>(This)->Owner;
  ++C->InSmmQueries;
  if (Result == nullptr) return EFI_INVALID_PARAMETER;
  *Result = (C->AlwaysInSmm || C->InSmmNow) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

bool IsWrite(uint32_t Operation) {
  return Operation == SpiOperationWriteStatus || Operation == SpiOperationProgram ||
         Operation == SpiOperationEraseSector || Operation == SpiOperationEraseBlock;
}

bool Known(uint32_t Operation) {
  return IsWrite(Operation) || Operation == SpiOperationRead || Operation == SpiOperationReadStatus ||
         Operation == SpiOperationJedecId;
}

// The bytes an addressed command covers: a sector or a block for the erases, the data otherwise.
uint32_t Span(const SpiExecuteRecord& R) {
  return R.Operation == SpiOperationEraseSector  ? SPI_SECTOR_SIZE
         : R.Operation == SpiOperationEraseBlock ? SPI_BLOCK_SIZE
                                                 : R.DataByteCount;
}

bool Addressed(uint32_t Operation) {
  return Operation == SpiOperationRead || Operation == SpiOperationProgram || Operation == SpiOperationEraseSector ||
         Operation == SpiOperationEraseBlock;
}

}  // namespace

PchSpiController::PchSpiController(Platform& P, const SpiConfig& Spi, const SmmConfig& Smm)
    : InitRejects(Spi.InitRejects), HandlerPresent(Smm.Handler), AlwaysInSmm(Smm.InSmm), Plat(P) {
  Interface.Protocol.Init = SpiInit;
  Interface.Protocol.Execute = SpiExecute;
  Interface.Owner = this;
  SmmBase.Protocol.InSmm = InSmm;
  SmmBase.Owner = this;
  // The lambda looks the controller up at each SMI instead of capturing this, so it does nothing
  // when the platform no longer holds one.
  P.TheBoard().TheChipset().SoftwareSmiHandlers.push_back([&P](Board&, uint8_t Command, uint8_t Data) {
    if (Command != kSpiSmiCommand || Data != kSpiSmiData) return;
    if (PchSpiController* Live = FindPchSpi(P)) Live->ServeSmi();
  });
  if (!Spi.Absent) P.Core().InstallPlatformProtocol(PCH_SPI_PROTOCOL_GUID, &Interface.Protocol);
  if (Smm.BaseProtocol) P.Core().InstallPlatformProtocol(EFI_SMM_BASE_PROTOCOL_GUID, &SmmBase.Protocol);
}

// A power cut ends the boot right after the command that was cut off.
void PchSpiController::AfterPartCommand() {
  if (!Flash().Part->PowerCutPending()) return;
  PowerCut = true;
  Plat.Core().ResetRequested = true;
  // The throw leaves through Write and Execute, so the rest of the command is dropped, including
  // its OnExecute call.
  throw SystemReset{EfiResetCold};
}

EFI_STATUS PchSpiController::Logged(SpiExecuteRecord& R, EFI_STATUS Status) {
  R.Status = Status;
  Log.push_back(R);
  if (OnExecute) OnExecute(R);
  return Status;
}

EFI_STATUS PchSpiController::Execute(uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex, bool DataCycle, bool Atomic,
                                     bool ShiftOut, uint64_t Address, uint32_t DataByteCount, uint8_t* Buffer,
                                     uint32_t SpiRegionType) {
  SpiExecuteRecord R{OpcodeIndex, PrefixOpcodeIndex, DataCycle,     Atomic, ShiftOut,
                     Address,     DataByteCount,     SpiRegionType, 0,      0,
                     0,           InSmmNow,          EFI_SUCCESS};
  if (Table == nullptr) return Logged(R, EFI_NOT_READY);
  R.BiosStartOffset = Table->BiosStartOffset;
  EFI_STATUS Status = Decode(R, Buffer);
  if (EFI_ERROR(Status)) return Logged(R, Status);
  // Decode must have run first, since it sets R.Operation. Reads skip the write gates.
  if (!IsWrite(R.Operation)) return Logged(R, Read(R, Buffer));
  Status = WriteAllowed(R);
  if (EFI_ERROR(Status)) return Logged(R, Status);
  // Write makes its own log entry, so going through Logged here would record the command twice.
  Write(R, Buffer);
  return EFI_SUCCESS;
}

// The command's meaning from the loaded menu, its arguments checked, and the
// flash linear address it reaches.
EFI_STATUS PchSpiController::Decode(SpiExecuteRecord& R, const uint8_t* Buffer) {
  // Checked before the menu is indexed. The prefix index must be 0 or 1 even when Atomic is false
  // and no prefix is sent.
  if (R.OpcodeIndex >= SpiOpcodeMenuSize || R.PrefixOpcodeIndex >= 2) return EFI_INVALID_PARAMETER;
  R.Operation = Table->OpcodeMenu[R.OpcodeIndex].Operation;
  if (!Known(R.Operation)) return EFI_UNSUPPORTED;
  // ShiftOut must be false for a read and true for a write, so equality with Reads marks the wrong
  // direction. Erases carry no data and skip these checks.
  bool Reads = !IsWrite(R.Operation);
  if (R.Operation != SpiOperationEraseSector && R.Operation != SpiOperationEraseBlock &&
      (!R.DataCycle || R.ShiftOut == Reads || Buffer == nullptr || R.DataByteCount == 0))
    return EFI_INVALID_PARAMETER;
  if (!Addressed(R.Operation)) return EFI_SUCCESS;
  // BIOS region addresses are relative: offset 0x1000 with a region start of 0x800000 gives
  // 0x801000. A command may end exactly at the region's end. The part size is checked at 64-bit
  // width before the cast, so 0x100001000 is not mistaken for 0x1000.
  uint64_t Linear = R.Address;
  if (R.SpiRegionType == SpiRegionBios) {
    if (R.Address + Span(R) > Table->BiosSize) return EFI_INVALID_PARAMETER;
    Linear = Table->BiosStartOffset + R.Address;
  } else if (R.SpiRegionType != SpiRegionLinear) {
    return EFI_INVALID_PARAMETER;
  }
  if (Linear + Span(R) > Flash().Part->Size()) return EFI_INVALID_PARAMETER;
  R.Linear = uint32_t(Linear);
  return EFI_SUCCESS;
}

EFI_STATUS PchSpiController::Read(const SpiExecuteRecord& R, uint8_t* Buffer) {
  SpiFlashPart& Part = *Flash().Part;
  switch (R.Operation) {
    case SpiOperationJedecId: {
      // The ID goes out high byte first: 0x112233 gives 11, 22, 33 in hex. Bytes asked for beyond
      // the third are zero.
      uint8_t Id[3] = {uint8_t(Part.JedecId() >> 16), uint8_t(Part.JedecId() >> 8), uint8_t(Part.JedecId())};
      for (uint32_t I = 0; I < R.DataByteCount; ++I) Buffer[I] = I < 3 ? Id[I] : 0;
      break;
    }
    case SpiOperationReadStatus:
      Buffer[0] = Part.PollStatus();
      break;
    default:  // SpiOperationRead
      Part.Read(R.Linear, Buffer, R.DataByteCount);
      break;
  }
  return EFI_SUCCESS;
}

// The chipset's gates: BIOS write enable, SMM-only writes, the protected ranges.
EFI_STATUS PchSpiController::WriteAllowed(const SpiExecuteRecord& R) {
  SpiFlashBlock& F = Flash();
  uint8_t Control = F.BiosControl(Plat.TheBoard());
  if (!BitIsSet(Control, BIOS_CONTROL_WRITE_ENABLE)) return EFI_ACCESS_DENIED;
  // Both bits are needed to confine writes to SMM; with either one clear, a write from outside SMM
  // goes on to the range check.
  bool SmmOnly = BitIsSet(Control, BIOS_CONTROL_LOCK_ENABLE) && BitIsSet(Control, BIOS_CONTROL_SMM_WRITE_PROTECT);
  if (SmmOnly && !InSmmNow && !AlwaysInSmm) return EFI_ACCESS_DENIED;
  // A status write has no address, so the protected ranges do not stop it.
  if (Addressed(R.Operation) && F.WriteProtected(R.Linear, Span(R))) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// The write itself, cycle by cycle, each followed by status reads until the
// part is done. Logged before the part acts, so a power cut leaves it in the log.
void PchSpiController::Write(SpiExecuteRecord& R, const uint8_t* Buffer) {
  SpiFlashPart& Part = *Flash().Part;
  R.Prefix = R.Atomic ? Table->PrefixOpcode[R.PrefixOpcodeIndex] : 0;
  Log.push_back(R);
  // An index is kept because a vector may reallocate when it grows, which would break a reference
  // to the entry.
  size_t Entry = Log.size() - 1;
  // Each command gets its own prefix, since a serial flash drops its write enable after each
  // program or erase. The power-cut check comes before the wait, so no time passes and no polls
  // are counted after a cut.
  auto Cycle = [&](auto&& Command) {
    if (R.Atomic) Part.Prefix(R.Prefix);
    Command();
    AfterPartCommand();
    for (; Part.Busy(); ++StatusPolls) {
      Plat.TheBoard().AdvanceNs(StatusPollNs);
      Part.PollStatus();
    }
  };
  switch (R.Operation) {
    case SpiOperationWriteStatus:
      Cycle([&] { Part.WriteStatus(Buffer[0], InSmmNow); });
      break;
    case SpiOperationEraseSector:
      Cycle([&] { Part.EraseSector(R.Linear, InSmmNow); });
      break;
    case SpiOperationEraseBlock: {
      // The mask rounds down to the block start and needs a power-of-two size; with 0x10000-byte
      // blocks, 0x12345 becomes 0x10000. Erasing sector by sector lets a power cut leave the block
      // partly erased.
      uint32_t Block = R.Linear & ~(SPI_BLOCK_SIZE - 1);
      for (uint32_t Off = 0; Off < SPI_BLOCK_SIZE; Off += SPI_SECTOR_SIZE)
        Cycle([&] { Part.EraseSector(Block + Off, InSmmNow); });
      break;
    }
    case SpiOperationProgram: {
      uint32_t Off = 0;
      // Program after program with the write-enable prefix: the part takes the
      // whole stream at once when no piece of it can turn out differently.
      if (R.Atomic && R.Prefix == SpiOpWriteEnable)
        if (uint32_t Pieces = Part.ProgramStream(R.Linear, Buffer, R.DataByteCount, kProgramChunk, InSmmNow)) {
          // Polls and time for the whole stream are charged in one step: 4 pieces at 3 polls each
          // count 12. Setting Off to the full count skips the loop below, which does all the work
          // when ProgramStream returns 0.
          uint64_t Polls = uint64_t(Pieces) * Part.ProgramPolls;
          StatusPolls += unsigned(Polls);
          Plat.TheBoard().AdvanceNs(Polls * StatusPollNs);
          Off = R.DataByteCount;
        }
      for (; Off < R.DataByteCount;) {
        uint32_t At = R.Linear + Off;
        // A program must not cross a page end, where a serial flash wraps to the page start. With
        // 256-byte pages, 100 bytes at 0x1F0 go out as 16, 64 and 20.
        uint32_t Chunk = std::min({kProgramChunk, R.DataByteCount - Off, kSpiPageSize - At % kSpiPageSize});
        Cycle([&] { Part.Program(At, Buffer + Off, Chunk, InSmmNow); });
        Off += Chunk;
      }
      break;
    }
  }
  Log[Entry].Status = EFI_SUCCESS;
  if (OnExecute) OnExecute(Log[Entry]);
}

void PchSpiController::ServeSmi() {
  ++Smis;
  if (!HandlerPresent) return;
  auto* Request = static_cast<SpiSmmRequest*>(Plat.Core().Find(SPI_SMM_REQUEST_PROTOCOL_GUID));
  if (Request == nullptr || Request->Busy != 1) return;
  // A destructor clears the flag because Execute can leave by a SystemReset throw; a plain
  // assignment after the call would then be skipped and InSmmNow would stay set.
  struct SmmScope {
    bool& Flag;
    explicit SmmScope(bool& F) : Flag(F) { Flag = true; }
    ~SmmScope() { Flag = false; }
  } Scope(InSmmNow);
  ++RequestsServed;
  SmmRequestSeen Seen{Request->OpcodeIndex, Request->Address, Request->DataByteCount, Request->SpiRegionType, 1,
                      EFI_DEVICE_ERROR};
  // Logged before execution with a device error, which stays in the entry if a power cut throws;
  // otherwise the real status replaces it below.
  SmmLog.push_back(Seen);
  EFI_STATUS Status =
      Execute(Request->OpcodeIndex, Request->PrefixOpcodeIndex, Request->DataCycle != 0, Request->Atomic != 0,
              Request->ShiftOut != 0, Request->Address, Request->DataByteCount, Request->Data, Request->SpiRegionType);
  Request->Status = Status;
  SmmLog.back().Status = Status;
}

PchSpiController* FindPchSpi(Platform& P) { return P.Find<PchSpiController>(); }

}  // namespace sim
