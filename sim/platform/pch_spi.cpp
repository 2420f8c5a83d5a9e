// SPI host controller, SMM flash handler and SMM-base protocol of the simulated
// platform. The handler runs synchronously inside the write to port 0xB2.
#include "sim/platform/pch_spi.h"

#include <algorithm>
#include <cstring>

#include "interfaces/flashmirror/spi_smm_request.h"
#include "sim/board/chipset.h"

namespace sim {

namespace {

constexpr uint8_t kSpiSmiCommand = 0x2A;
constexpr uint8_t kSpiSmiData = 0xA5;
constexpr uint32_t kProgramChunk = 64;  // bytes per program cycle, within one page
constexpr uint32_t kSectorSize = 0x1000;

PchSpiController* Owner(PchSpiProtocol* This) {
  return reinterpret_cast<PchSpiController::ProtocolRecord*>(This)->Owner;
}

EFI_STATUS EFIAPI SpiInit(PchSpiProtocol* This, SpiInitTable* Table) {
  PchSpiController* C = Owner(This);
  ++C->InitCalls;
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = C->InitCalls <= C->InitRejects ? EFI_UNSUPPORTED : EFI_SUCCESS;
  C->InitLog.push_back({Table, Table->BiosStartOffset, Table->BiosSize, Status, C->Log.size()});
  if (EFI_ERROR(Status)) return Status;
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

}  // namespace

PchSpiController::PchSpiController(Platform& P, const SpiConfig& Spi, const SmmConfig& Smm)
    : InitRejects(Spi.InitRejects), HandlerPresent(Smm.Handler), AlwaysInSmm(Smm.InSmm), Plat(P) {
  Interface.Protocol.Init = SpiInit;
  Interface.Protocol.Execute = SpiExecute;
  Interface.Owner = this;
  SmmBase.Protocol.InSmm = InSmm;
  SmmBase.Owner = this;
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
  throw SystemReset{EfiResetCold};
}

EFI_STATUS PchSpiController::Execute(uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex, bool DataCycle, bool Atomic,
                                     bool ShiftOut, uint64_t Address, uint32_t DataByteCount, uint8_t* Buffer,
                                     uint32_t SpiRegionType) {
  SpiExecuteRecord R{OpcodeIndex, PrefixOpcodeIndex, DataCycle,     Atomic, ShiftOut,
                     Address,     DataByteCount,     SpiRegionType, 0,      0,
                     0,           InSmmNow,          EFI_SUCCESS};
  auto Done = [&](EFI_STATUS Status) {
    R.Status = Status;
    Log.push_back(R);
    if (OnExecute) OnExecute(R);
    return Status;
  };
  if (Table == nullptr) return Done(EFI_NOT_READY);
  R.BiosStartOffset = Table->BiosStartOffset;
  if (OpcodeIndex >= SpiOpcodeMenuSize || PrefixOpcodeIndex >= 2) return Done(EFI_INVALID_PARAMETER);
  R.Operation = Table->OpcodeMenu[OpcodeIndex].Operation;
  if (!Known(R.Operation)) return Done(EFI_UNSUPPORTED);

  bool Addressed = R.Operation == SpiOperationRead || R.Operation == SpiOperationProgram ||
                   R.Operation == SpiOperationEraseSector || R.Operation == SpiOperationEraseBlock;
  bool Reads = !IsWrite(R.Operation);
  if (R.Operation != SpiOperationEraseSector && R.Operation != SpiOperationEraseBlock &&
      (!DataCycle || ShiftOut == Reads || Buffer == nullptr || DataByteCount == 0))
    return Done(EFI_INVALID_PARAMETER);

  SpiFlashBlock& F = Flash();
  SpiFlashPart& Part = *F.Part;
  uint32_t Span = R.Operation == SpiOperationEraseSector  ? kSectorSize
                  : R.Operation == SpiOperationEraseBlock ? 0x10000
                                                          : DataByteCount;
  if (Addressed) {
    uint64_t Linear = Address;
    if (SpiRegionType == SpiRegionBios) {
      if (Address + Span > Table->BiosSize) return Done(EFI_INVALID_PARAMETER);
      Linear = Table->BiosStartOffset + Address;
    } else if (SpiRegionType != SpiRegionLinear) {
      return Done(EFI_INVALID_PARAMETER);
    }
    if (Linear + Span > Part.Size()) return Done(EFI_INVALID_PARAMETER);
    R.Linear = uint32_t(Linear);
  }

  switch (R.Operation) {
    case SpiOperationJedecId: {
      uint8_t Id[3] = {uint8_t(Part.JedecId() >> 16), uint8_t(Part.JedecId() >> 8), uint8_t(Part.JedecId())};
      for (uint32_t I = 0; I < DataByteCount; ++I) Buffer[I] = I < 3 ? Id[I] : 0;
      return Done(EFI_SUCCESS);
    }
    case SpiOperationReadStatus:
      Buffer[0] = Part.PollStatus();
      return Done(EFI_SUCCESS);
    case SpiOperationRead:
      Part.Read(R.Linear, Buffer, DataByteCount);
      return Done(EFI_SUCCESS);
    default:
      break;
  }

  // Writes: the chipset's gates first, then the part's own write enable.
  uint8_t Control = F.BiosControl(Plat.TheBoard());
  if (!(Control & 0x01)) return Done(EFI_ACCESS_DENIED);
  if ((Control & 0x22) == 0x22 && !InSmmNow && !AlwaysInSmm) return Done(EFI_ACCESS_DENIED);
  if (Addressed && F.WriteProtected(R.Linear, Span)) return Done(EFI_ACCESS_DENIED);
  R.Prefix = Atomic ? Table->PrefixOpcode[PrefixOpcodeIndex] : 0;
  Log.push_back(R);  // logged before the part acts, so a power cut leaves it in the log
  size_t Entry = Log.size() - 1;
  auto Cycle = [&](auto&& Command) {
    if (Atomic) Part.Prefix(R.Prefix);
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
    case SpiOperationEraseBlock:
      for (uint32_t Off = 0; Off < 0x10000; Off += kSectorSize)
        Cycle([&] { Part.EraseSector((R.Linear & ~0xFFFFu) + Off, InSmmNow); });
      break;
    case SpiOperationProgram: {
      uint32_t Off = 0;
      // Program after program with the write-enable prefix: the part takes the
      // whole stream at once when no piece of it can turn out differently.
      if (Atomic && R.Prefix == SpiOpWriteEnable)
        if (uint32_t Pieces = Part.ProgramStream(R.Linear, Buffer, DataByteCount, kProgramChunk, InSmmNow)) {
          uint64_t Polls = uint64_t(Pieces) * Part.ProgramPolls;
          StatusPolls += unsigned(Polls);
          Plat.TheBoard().AdvanceNs(Polls * StatusPollNs);
          Off = DataByteCount;
        }
      for (; Off < DataByteCount;) {
        uint32_t At = R.Linear + Off;
        uint32_t Chunk = std::min({kProgramChunk, DataByteCount - Off, kSpiPageSize - At % kSpiPageSize});
        Cycle([&] { Part.Program(At, Buffer + Off, Chunk, InSmmNow); });
        Off += Chunk;
      }
      break;
    }
  }
  Log[Entry].Status = EFI_SUCCESS;
  if (OnExecute) OnExecute(Log[Entry]);
  return EFI_SUCCESS;
}

void PchSpiController::ServeSmi() {
  ++Smis;
  if (!HandlerPresent) return;
  auto* Request = static_cast<SpiSmmRequest*>(Plat.Core().Find(SPI_SMM_REQUEST_PROTOCOL_GUID));
  if (Request == nullptr || Request->Busy != 1) return;
  struct SmmScope {
    bool& Flag;
    explicit SmmScope(bool& F) : Flag(F) { Flag = true; }
    ~SmmScope() { Flag = false; }
  } Scope(InSmmNow);
  ++RequestsServed;
  SmmRequestSeen Seen{Request->OpcodeIndex, Request->Address, Request->DataByteCount, Request->SpiRegionType, 1,
                      EFI_DEVICE_ERROR};
  SmmLog.push_back(Seen);
  EFI_STATUS Status =
      Execute(Request->OpcodeIndex, Request->PrefixOpcodeIndex, Request->DataCycle != 0, Request->Atomic != 0,
              Request->ShiftOut != 0, Request->Address, Request->DataByteCount, Request->Data, Request->SpiRegionType);
  Request->Status = Status;
  SmmLog.back().Status = Status;
}

PchSpiController* FindPchSpi(Platform& P) { return P.Find<PchSpiController>(); }

}  // namespace sim
