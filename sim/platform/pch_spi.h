// The chipset's SPI host controller behind PchSpiProtocol, the SMM flash
// handler behind software SMI 0x2A (data 0xA5) and the SMM-base protocol.
//
// Init keeps the init table's pointer (so it sees a BiosStartOffset changed
// later) and accepts every table after the first SpiConfig::InitRejects calls of
// a boot; it logs every Init and Execute with the table's BiosStartOffset as it
// found it then. Execute gives each opcode-menu Operation one meaning (SpiOperation) and
// refuses writes unless BIOS control bit 0 is set, the range is outside every
// enabled protected range, and, with BIOS control bits 1 and 5 both set, the
// caller is in SMM.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interfaces/flashmirror/pch_spi.h"
#include "interfaces/framework/smm_base.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/platform.h"

namespace sim {

// What the controller does for each Operation code of the opcode menu.
enum SpiOperation : uint32_t {
  SpiOperationWriteStatus = 0x00,
  SpiOperationProgram = 0x01,
  SpiOperationRead = 0x03,
  SpiOperationReadStatus = 0x05,
  SpiOperationEraseSector = 0x0A,  // 4 KiB
  SpiOperationEraseBlock = 0x0C,   // 64 KiB
  SpiOperationJedecId = 0x0E,
};

// One Execute call, as the controller saw it.
struct SpiExecuteRecord {
  uint8_t OpcodeIndex, PrefixOpcodeIndex;
  bool DataCycle, Atomic, ShiftOut;
  uint64_t Address;
  uint32_t DataByteCount;
  uint32_t SpiRegionType;
  uint32_t Operation;  // from the loaded menu
  uint32_t Linear;     // flash linear address reached
  uint8_t Prefix;      // prefix opcode sent (0 when none)
  bool FromSmm;
  EFI_STATUS Status;
  uint64_t BiosStartOffset = 0;  // the init table's, as the command found it (0: no table yet)
};

// One Init call: the table offered, what it held then and the answer.
struct SpiInitRecord {
  const SpiInitTable* Table;
  uint64_t BiosStartOffset, BiosSize;
  EFI_STATUS Status;
  size_t ExecutesBefore;  // Log entries made before this call, to order Init among the commands
};

class PchSpiController : public PlatformComponent {
 public:
  // Hooks the SMM handler to its software SMI and publishes the protocols the configuration asks for.
  PchSpiController(Platform& P, const SpiConfig& Spi, const SmmConfig& Smm);

  // ---- Controller ------------------------------------------------------------------
  unsigned InitRejects = 0;  // Init fails (EFI_UNSUPPORTED) for this many calls per boot
  unsigned InitCalls = 0;
  const SpiInitTable* Table = nullptr;
  std::vector<SpiInitRecord> InitLog;
  // A mirror logs thousands of commands: grown block by block rather than
  // reallocated and copied, which on a process's first mirror faults in twice
  // the pages.
  LogDeque<SpiExecuteRecord> Log;
  std::function<void(const SpiExecuteRecord&)> OnExecute;  // called for every logged Execute
  EFI_STATUS Execute(uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex, bool DataCycle, bool Atomic, bool ShiftOut,
                     uint64_t Address, uint32_t DataByteCount, uint8_t* Buffer, uint32_t SpiRegionType);

  // After a write the controller reads the part's status until the write is
  // done, waiting this long before each read.
  uint64_t StatusPollNs = 10000;
  unsigned StatusPolls = 0;

  // ---- SMM -------------------------------------------------------------------------
  bool HandlerPresent = true;  // the SMM flash handler serves SMI 0x2A
  bool AlwaysInSmm = false;    // the code runs in SMM (InSmm answers TRUE)
  bool InSmmNow = false;       // the handler is running
  unsigned Smis = 0;           // SMIs 0x2A/0xA5 raised
  unsigned RequestsServed = 0;
  unsigned InSmmQueries = 0;
  struct SmmRequestSeen {
    uint8_t OpcodeIndex;
    uint64_t Address;
    uint32_t DataByteCount;
    uint32_t SpiRegionType;
    uint8_t Busy;
    EFI_STATUS Status;
  };
  LogVector<SmmRequestSeen> SmmLog;
  void ServeSmi();  // SMI 0x2A with data 0xA5: run the posted request, if any

  // ---- Power ------------------------------------------------------------------------
  bool PowerCut = false;  // the power failed in this boot (the boot ended there)

  SpiFlashBlock& Flash() { return *FindSpiFlash(Plat.TheBoard()); }

  struct ProtocolRecord {
    PchSpiProtocol Protocol;
    PchSpiController* Owner;
  } Interface{};
  struct SmmBaseRecord {
    EFI_SMM_BASE_PROTOCOL Protocol;
    PchSpiController* Owner;
  } SmmBase{};

 private:
  // Execute by step: the record logged with its status; the command decoded
  // and checked; a read; the write gates; a write.
  EFI_STATUS Logged(SpiExecuteRecord& R, EFI_STATUS Status);
  EFI_STATUS Decode(SpiExecuteRecord& R, const uint8_t* Buffer);
  EFI_STATUS Read(const SpiExecuteRecord& R, uint8_t* Buffer);
  EFI_STATUS WriteAllowed(const SpiExecuteRecord& R);
  void Write(SpiExecuteRecord& R, const uint8_t* Buffer);
  void AfterPartCommand();
  Platform& Plat;
};

PchSpiController* FindPchSpi(Platform& P);

}  // namespace sim
