// SPI flash part driver: identifies the part through the chipset's SPI
// protocol and issues sector erases, programs and status writes, posting them to
// the SMM handler when the flash accepts writes only from SMM.
#include "flashmirror/flashmirror.h"
#include "flashmirror/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"

// Backs the flash access layer with one SPI part. SpiProbe finds the chipset protocol, tries the
// init tables until one is accepted, matches the JEDEC ID and hands out SpiPartInterface, through
// which the later calls arrive. Erases and programs become offsets from the BIOS image base and
// run either directly or through a request record and a software SMI, while completion is judged
// by comparing the memory-mapped window. The pointers found along the way are cached in
// gFlashMirror, so LoadSpiInitTables and then a probe must come before any command.
FlashMirrorState gFlashMirror;

// The state starts zeroed, so this must run before SpiProbe offers the tables to Init. Index K
// also selects the row of kSpiVendorTable, so the variants and the vendor rows must stay in the
// same order.
void LoadSpiInitTables() {
  for (unsigned K = 0; K < SpiInitTableCount; ++K) {
    const SpiInitTableVariant& V = kSpiInitTableVariants[K];
    gFlashMirror.InitTables[K] = MakeSpiInitTable(V.Prefix1, V.Menu1Frequency, V.Menu3Operation);
  }
}

static EFI_STATUS EraseBlock(uint64_t Address) { return SpiEraseRange(Address, FlashBlockSize); }
static void WriteEnableStatus(uint64_t) { SpiWriteStatus(false); }
// Closing a block needs no command, but the interface slot is called without a null check, so it
// must hold a function.
static void NoBlockWriteChange(uint64_t) {}
static void EnableDeviceWrites() { SpiWriteStatus(false); }
static void DisableDeviceWrites() { SpiWriteStatus(true); }

// The initialisers are positional and must follow the member order of FlashPartInterface; several
// members share a signature, so a swap would still compile.
const FlashPartInterface SpiPartInterface = {
    EraseBlock,         SpiProgram,         SpiCheckErased,      SpiCheckProgrammed, WriteEnableStatus,
    NoBlockWriteChange, EnableDeviceWrites, DisableDeviceWrites, ConvertPointers,
};

static EFI_STATUS SpiExecute(uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex, BOOLEAN DataCycle, BOOLEAN Atomic,
                             BOOLEAN ShiftOut, UINTN Address, uint32_t DataByteCount, uint8_t* Buffer,
                             uint32_t SpiRegionType) {
  PchSpiProtocol* Spi = gFlashMirror.Spi;
  return Spi->Execute(Spi, OpcodeIndex, PrefixOpcodeIndex, DataCycle, Atomic, ShiftOut, Address, DataByteCount,
                      Buffer, SpiRegionType);
}

// Id[0] is the manufacturer, and Id[1] and Id[2] pick the device. A row with FirstDevice 4 and
// DeviceCount 3 searches records 4 to 6. Null means the part is not listed in this row.
static const SpiDeviceRecord* FindDevice(const SpiVendorRow& Row, const uint8_t Id[3]) {
  if (Id[0] != Row.ManufacturerId) return nullptr;
  for (const SpiDeviceRecord* Device = &kSpiDevices[Row.FirstDevice]; Device < &kSpiDevices[Row.FirstDevice + Row.DeviceCount];
       ++Device)
    if (Device->IdByte2 == Id[1] && Device->IdByte3 == Id[2]) return Device;
  return nullptr;
}

BOOLEAN SpiProbe(uint64_t, const FlashPartInterface** Interface) {
  // The protocol is looked up until it is found once; a later probe reuses the pointer and does
  // not set up the request record again.
  if (gFlashMirror.Spi == nullptr) {
    PchSpiProtocol* Spi = nullptr;
    if (!EFI_ERROR(BootServices()->LocateProtocol(&PCH_SPI_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&Spi))) &&
        Spi != nullptr) {
      gFlashMirror.Spi = Spi;
      // The result is not checked here: a part can still be identified without a record, and
      // SpiSmmExecute reports EFI_UNSUPPORTED if none was stored.
      SetUpSpiSmmRequest();
    }
  }
  PchSpiProtocol* Spi = gFlashMirror.Spi;
  if (Spi == nullptr) return FALSE;

  // The first table that Init accepts wins, and K then stands for both that table and its vendor
  // row.
  unsigned K = 0;
  while (K < SpiInitTableCount && EFI_ERROR(Spi->Init(Spi, &gFlashMirror.InitTables[K]))) ++K;
  if (K == SpiInitTableCount) return FALSE;

  uint8_t Id[3] = {};
  if (EFI_ERROR(SpiExecute(SpiMenuReadJedecId, SpiPrefixWriteEnable, TRUE, FALSE, FALSE, 0, sizeof(Id), Id,
                           SpiRegionLinear)))
    return FALSE;
  // Only the row paired with the accepted table is searched, so a part listed under another row is
  // rejected.
  const SpiDeviceRecord* Device = FindDevice(kSpiVendorTable[K], Id);
  if (Device == nullptr) return FALSE;

  // A part smaller than the BIOS image cannot hold it; its start offset would be negative.
  SpiInitTable& Table = gFlashMirror.InitTables[K];
  if (Device->Size < Table.BiosSize) return FALSE;
  // The image sits at the top of the part: a 0x1000000-byte part with a BiosSize of 0xC00000 gives
  // a start offset of 0x400000.
  Table.BiosStartOffset = Device->Size - Table.BiosSize;
  *Interface = &SpiPartInterface;
  return TRUE;
}

// Reuses a record that is already published, so that its users share one; otherwise it allocates,
// zeroes and publishes a new one.
EFI_STATUS SetUpSpiSmmRequest() {
  void* Existing = nullptr;
  if (!EFI_ERROR(BootServices()->LocateProtocol(&SPI_SMM_REQUEST_PROTOCOL_GUID, nullptr, &Existing)) &&
      Existing != nullptr) {
    gFlashMirror.SmmRequest = static_cast<SpiSmmRequest*>(Existing);
    return EFI_SUCCESS;
  }
  void* Record = nullptr;
  // Runtime memory keeps the record in place after boot services end, and ConvertPointers later
  // adjusts the pointer to it.
  EFI_STATUS Status = BootServices()->AllocatePool(EfiRuntimeServicesData, sizeof(SpiSmmRequest), &Record);
  if (EFI_ERROR(Status)) return Status;
  ZeroBytes(Record, sizeof(SpiSmmRequest));
  gFlashMirror.SmmRequest = static_cast<SpiSmmRequest*>(Record);
  EFI_HANDLE Handle = nullptr;
  return BootServices()->InstallMultipleProtocolInterfaces(&Handle, &SPI_SMM_REQUEST_PROTOCOL_GUID, Record, nullptr);
}

// Both bits are required; with only one of them set, commands are issued directly.
BOOLEAN SpiWritesNeedSmm() {
  uint8_t Control = ReadMmio8(BIOS_CONTROL);
  return BitIsSet(Control, BIOS_CONTROL_LOCK_ENABLE) && BitIsSet(Control, BIOS_CONTROL_SMM_WRITE_PROTECT);
}

// Caches the SMM base protocol and its InSmm function on first success. Until the protocol is
// found the answer is FALSE, and each call looks again.
BOOLEAN RunningInSmm() {
  if (gFlashMirror.InSmm == nullptr) {
    EFI_SMM_BASE_PROTOCOL* SmmBase = nullptr;
    if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<void**>(&SmmBase))) ||
        SmmBase == nullptr || SmmBase->InSmm == nullptr)
      return FALSE;
    gFlashMirror.SmmBase = SmmBase;
    gFlashMirror.InSmm = SmmBase->InSmm;
  }
  BOOLEAN InSmm = FALSE;
  gFlashMirror.InSmm(gFlashMirror.SmmBase, &InSmm);
  return InSmm;
}

void RaiseSpiSmi() {
  // The data byte goes first because the write to the command port is what raises the SMI.
  WritePort8(SW_SMI_DATA_PORT, SW_SMI_SPI_DATA);
  WritePort8(SW_SMI_COMMAND_PORT, SW_SMI_SPI_COMMAND);
}

EFI_STATUS PostSpiSmmRequest(SpiSmmRequest* Request, uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex,
                             BOOLEAN DataCycle, BOOLEAN Atomic, BOOLEAN ShiftOut, UINTN Address,
                             uint32_t DataByteCount, const uint8_t* Buffer, uint32_t SpiRegionType) {
  // Refusing an oversized transfer before touching the record keeps the copy below inside
  // Request->Data.
  if (DataByteCount > sizeof(Request->Data)) return EFI_BAD_BUFFER_SIZE;
  Request->Busy = 1;
  // Preset to an error, so a request that no handler picks up does not read as success.
  Request->Status = EFI_DEVICE_ERROR;
  Request->OpcodeIndex = OpcodeIndex;
  Request->PrefixOpcodeIndex = PrefixOpcodeIndex;
  Request->DataCycle = DataCycle;
  Request->Atomic = Atomic;
  Request->ShiftOut = ShiftOut;
  Request->Address = Address;
  Request->DataByteCount = DataByteCount;
  Request->SpiRegionType = SpiRegionType;
  CopyBytes(Request->Data, Buffer, DataByteCount);
  // The record must be complete by now, since the handler works from its contents. The status is
  // read only after the SMI has been raised.
  RaiseSpiSmi();
  Request->Busy = 0;
  return Request->Status;
}

EFI_STATUS SpiSmmExecute(uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex, BOOLEAN DataCycle, BOOLEAN Atomic,
                         BOOLEAN ShiftOut, UINTN Address, uint32_t DataByteCount, const uint8_t* Buffer,
                         uint32_t SpiRegionType) {
  if (gFlashMirror.SmmRequest == nullptr) return EFI_UNSUPPORTED;
  return PostSpiSmmRequest(gFlashMirror.SmmRequest, OpcodeIndex, PrefixOpcodeIndex, DataCycle, Atomic, ShiftOut,
                           Address, DataByteCount, Buffer, SpiRegionType);
}

// Erases and programs go to the SMM handler when only SMM may write the flash.
static EFI_STATUS SpiWriteCommand(bool ProtectedFlash, uint8_t OpcodeIndex, BOOLEAN DataCycle, uint32_t Offset,
                                  uint32_t DataByteCount, const uint8_t* Data) {
  // Code already in SMM may write directly, so the SMI path is taken only from outside it.
  // DataCycle is also passed as ShiftOut: a program sends data out, while an erase has no data
  // phase.
  if (!RunningInSmm() && ProtectedFlash)
    return SpiSmmExecute(OpcodeIndex, SpiPrefixWriteEnable, DataCycle, TRUE, DataCycle, Offset, DataByteCount, Data,
                         SpiRegionBios);
  return SpiExecute(OpcodeIndex, SpiPrefixWriteEnable, DataCycle, TRUE, DataCycle, Offset, DataByteCount,
                    const_cast<uint8_t*>(Data), SpiRegionBios);
}

// Offsets count from the start of the BIOS image, to match SpiRegionBios: 0xFF410000 becomes
// 0x10000. Addresses below BiosImageBase would wrap.
static uint32_t BiosRegionOffset(uint64_t Address) { return uint32_t(Address) - uint32_t(BiosImageBase); }

EFI_STATUS SpiEraseRange(uint64_t Address, uint32_t Length) {
  // More than 1 MiB is refused as a whole rather than reported as done.
  if (Length > SpiMaxEraseLength) return EFI_INVALID_PARAMETER;
  bool ProtectedFlash = SpiWritesNeedSmm();
  uint32_t Offset = BiosRegionOffset(Address);
  EFI_STATUS Status = EFI_SUCCESS;
  // A length that is not whole sectors wraps below zero after its last sector.
  while (Length > 0 && Length <= SpiMaxEraseLength) {
    // One command erases one 4 KiB sector, so a 64 KiB block takes 16. A length of 0x1800 erases
    // two sectors, then wraps to 0xFFFFF800 and ends the loop.
    Status = SpiWriteCommand(ProtectedFlash, SpiMenuEraseSector, FALSE, Offset, 0, nullptr);
    if (EFI_ERROR(Status)) break;
    Offset += FlashSectorSize;
    Length -= FlashSectorSize;
  }
  return Status;
}

// Sends the whole length as one command and reports nothing remaining even on failure, so the loop
// in FlashProgram ends after one pass and the returned status alone carries the outcome.
EFI_STATUS SpiProgram(uint64_t Address, const uint8_t* Data, uint32_t* Length) {
  uint32_t Offset = BiosRegionOffset(Address);
  bool ProtectedFlash = SpiWritesNeedSmm();
  EFI_STATUS Status = SpiWriteCommand(ProtectedFlash, SpiMenuProgram, TRUE, Offset, *Length, Data);
  *Length = 0;
  return Status;
}

// Erased and programmed are checked alike: the window against the bytes it should hold.
static BOOLEAN CheckWindow(uint64_t Address, const uint8_t* Data, uint32_t Length, EFI_STATUS Mismatch,
                           BOOLEAN* Failed, EFI_STATUS* Status) {
  EFI_STATUS Result = PhysicalMatches(Address, Data, Length) ? EFI_SUCCESS : Mismatch;
  if (Status != nullptr) *Status = Result;
  if (Failed != nullptr) *Failed = EFI_ERROR(Result) ? TRUE : FALSE;
  // The comparison is finished at once, so the answer is always "complete" and the polling callers
  // leave on their first pass; the verdict is in Failed.
  return TRUE;
}

BOOLEAN SpiCheckErased(uint64_t Address, BOOLEAN* Failed, EFI_STATUS* Status) {
  // Covers the same 64 KiB that EraseBlock erases; null data stands for the erased state.
  return CheckWindow(Address, nullptr, FlashBlockSize, EFI_NOT_READY, Failed, Status);
}

BOOLEAN SpiCheckProgrammed(uint64_t Address, const uint8_t* Data, uint32_t Length, BOOLEAN* Failed,
                           EFI_STATUS* Status) {
  return CheckWindow(Address, Data, Length, EFI_INVALID_PARAMETER, Failed, Status);
}

EFI_STATUS SpiReadStatus(uint8_t* Status) {
  return SpiExecute(SpiMenuReadStatus, SpiPrefixWriteEnable, TRUE, FALSE, FALSE, 0, 1, Status, SpiRegionBios);
}

// Lock and unlock both leave the status register at 0x00, so no block is ever
// protected by the part itself.
EFI_STATUS SpiWriteStatus(bool) {
  uint8_t Value = 0x00;
  EFI_STATUS Status =
      SpiExecute(SpiMenuWriteStatus, SpiPrefixWriteStatusEnable, TRUE, TRUE, TRUE, 0, 1, &Value, SpiRegionBios);
  if (EFI_ERROR(Status)) return Status;
  uint8_t Current = 0;
  // Reads the register back, so a failing read also fails the call.
  Status = SpiReadStatus(&Current);
  if (EFI_ERROR(Status)) return Status;
  return (Current & Value) != Value ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// ConvertPointer works only during the switch to virtual addressing. InSmm is cached apart from
// SmmBase and therefore needs its own conversion.
void ConvertPointers(EFI_RUNTIME_SERVICES* Runtime) {
  Runtime->ConvertPointer(0, reinterpret_cast<void**>(&gFlashMirror.Spi));
  Runtime->ConvertPointer(0, reinterpret_cast<void**>(&gFlashMirror.SmmRequest));
  Runtime->ConvertPointer(0, reinterpret_cast<void**>(&gFlashMirror.SmmBase));
  Runtime->ConvertPointer(0, reinterpret_cast<void**>(&gFlashMirror.InSmm));
}
