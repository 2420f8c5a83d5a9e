// Region copy: mirrors one region block by block, verifying each block by
// reading it back, with one retry; writes the two marker bytes of the backup
// and reads each back.
#include "flashmirror/flashmirror.h"
#include "flashmirror/registers.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"

static void ReadWindow(uint8_t* Buffer, uint64_t Address) { ReadPhysical(Buffer, Address, FlashBlockSize); }

// The markers are written on their own after the block; both copies leave them erased.
static void BlankMarkers(uint8_t* Block) {
  Block[FirstBlockMarkerOffset] = 0xFF;
  Block[LastRegionMarkerOffset] = 0xFF;
}

static bool CopyBlockVerified(uint64_t Source, uint64_t Destination, uint8_t* SourceBlock, uint8_t* ReadBackBlock) {
  ReadWindow(SourceBlock, Source);
  if (Source == MarkerSourceBlockAddress) BlankMarkers(SourceBlock);
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    // Only the read-back decides; the guarded operations' own reports are not needed.
    GuardedEraseBlock(Destination);
    GuardedProgramBlock(Destination, SourceBlock, FlashBlockSize);
    ReadWindow(ReadBackBlock, Destination);
    if (Destination == MarkerBlockAddress) BlankMarkers(ReadBackBlock);
    if (CompareBytes(SourceBlock, ReadBackBlock, FlashBlockSize) == 0) return true;
  }
  return false;
}

// True when the marker reads back as set.
static bool MarkBackup(uint32_t FlashLinearAddress, uint32_t BlockOffset) {
  WriteMarkerByte(FlashLinearAddress);
  return PhysicalToPointer(MarkerBlockAddress)[BlockOffset] == MarkerValue;
}

EFI_STATUS MirrorRegion(const BackupRegion& Source, const BackupRegion& Destination) {
  void* Spi = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&PCH_SPI_PROTOCOL_GUID, nullptr, &Spi);
  if (EFI_ERROR(Status)) return Status;
  // A destination smaller than its source would be overrun into whatever follows it.
  if (Destination.Size < Source.Size) return EFI_BAD_BUFFER_SIZE;

  void* SourceBlock = nullptr;
  void* ReadBackBlock = nullptr;
  Status = BootServices()->AllocatePool(EfiBootServicesData, FlashBlockSize, &SourceBlock);
  if (EFI_ERROR(Status)) return Status;
  Status = BootServices()->AllocatePool(EfiBootServicesData, FlashBlockSize, &ReadBackBlock);
  if (EFI_ERROR(Status)) {
    BootServices()->FreePool(SourceBlock);
    return Status;
  }

  bool Failed = false;
  bool Unmarked = false;
  uint32_t Blocks = Source.Size / FlashBlockSize;
  for (uint32_t K = 0; K < Blocks; ++K) {
    uint64_t Offset = uint64_t(K) * FlashBlockSize;
    uint64_t Target = Destination.Address + Offset;
    if (!CopyBlockVerified(Source.Address + Offset, Target, static_cast<uint8_t*>(SourceBlock),
                           static_cast<uint8_t*>(ReadBackBlock))) {
      Failed = true;
      break;
    }
    if (Target == MarkerBlockAddress && !MarkBackup(FirstBlockMarker, FirstBlockMarkerOffset)) Unmarked = true;
  }
  if (Destination.Address == LastRegionDestination && !MarkBackup(LastRegionMarker, LastRegionMarkerOffset))
    Unmarked = true;

  BootServices()->FreePool(SourceBlock);
  Status = BootServices()->FreePool(ReadBackBlock);
  // A marker that did not read back ends nothing (its cause may be for good,
  // and the regions after it still need their copy), but it is no success.
  return Failed ? EFI_DEVICE_ERROR : Unmarked ? EFI_WARN_WRITE_FAILURE : Status;
}

// Always through the SMM handler, whatever the flash's SMM-only setting.
void WriteMarkerByte(uint32_t FlashLinearAddress) {
  OpenWriteWindow(MarkerBlockAddress);
  void* Record = nullptr;
  if (!EFI_ERROR(BootServices()->LocateProtocol(&SPI_SMM_REQUEST_PROTOCOL_GUID, nullptr, &Record)) &&
      Record != nullptr) {
    PostSpiSmmRequest(static_cast<SpiSmmRequest*>(Record), SpiMenuProgram, SpiPrefixWriteEnable, TRUE, TRUE, TRUE,
                      FlashLinearAddress, 1, &MarkerValue, SpiRegionLinear);
  }
  CloseWriteWindow(MarkerBlockAddress);
}
