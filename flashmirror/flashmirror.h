// FlashMirrorDxe operations, by the concern that implements them.
#pragma once

#include <stdint.h>

#include "flashmirror/module_state.h"
#include "flashmirror/records.h"
#include "interfaces/flashmirror/backup_regions.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "interfaces/flashmirror/spi_smm_request.h"
#include "interfaces/uefi/system_table.h"

// ---- Update flow (update_flow.cpp) -----------------------------------------------------
extern "C" EFI_STATUS EFIAPI FlashMirrorDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI ProcessBackupRequest();
EFI_STATUS EFIAPI FinishBackupRequest();
void FrontPanelLock(bool Lock);
extern RegionMirrorProtocol gRegionMirrorProtocol;

// ---- Region copy (region_copy.cpp) -------------------------------------------------------
// The regions and their marker bytes are the flash layout of interfaces/flashmirror/backup_regions.h.
EFI_STATUS MirrorRegion(const BackupRegion& Source, const BackupRegion& Destination);
void WriteMarkerByte(uint32_t FlashLinearAddress);

// ---- Flash access layer (flash_access.cpp) -------------------------------------------------
extern const FlashPartProbe FlashPartProbeList[];
EFI_STATUS FlashErase(uint64_t Address);
EFI_STATUS FlashProgram(uint64_t Address, const uint8_t* Data, uint32_t Length);
// Completion checks of one erase or program before the operation counts as failed.
constexpr uint32_t FlashCompletionPollLimit = 1000000;
BOOLEAN FlashEraseChecked(uint64_t Address);
BOOLEAN FlashProgramChecked(uint64_t Address, const uint8_t* Data, uint32_t Length);
void FlashBlockWriteEnable(uint64_t Address);
void FlashBlockWriteDisable(uint64_t Address);
void FlashDeviceWriteEnable();
void FlashDeviceWriteDisable();
void OpenProtectedRanges();
void CloseProtectedRanges();
// The whole write path around one write: protected ranges, device, block.
void OpenWriteWindow(uint64_t Address);
void CloseWriteWindow(uint64_t Address);
BOOLEAN GuardedEraseBlock(uint64_t Address);
BOOLEAN GuardedProgramBlock(uint64_t Address, const uint8_t* Data, uint32_t Length);

// ---- SPI part driver (spi_part.cpp) -------------------------------------------------------------
extern const FlashPartInterface SpiPartInterface;
void LoadSpiInitTables();
BOOLEAN SpiProbe(uint64_t Address, const FlashPartInterface** Interface);
EFI_STATUS SetUpSpiSmmRequest();
BOOLEAN SpiWritesNeedSmm();
BOOLEAN RunningInSmm();
EFI_STATUS SpiEraseRange(uint64_t Address, uint32_t Length);
EFI_STATUS SpiProgram(uint64_t Address, const uint8_t* Data, uint32_t* Length);
// Posts one command in the record shared with the SMM handler and raises the
// software SMI; returns the status the handler left.
EFI_STATUS PostSpiSmmRequest(SpiSmmRequest* Request, uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex,
                             BOOLEAN DataCycle, BOOLEAN Atomic, BOOLEAN ShiftOut, UINTN Address,
                             uint32_t DataByteCount, const uint8_t* Buffer, uint32_t SpiRegionType);
EFI_STATUS SpiSmmExecute(uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex, BOOLEAN DataCycle, BOOLEAN Atomic,
                         BOOLEAN ShiftOut, UINTN Address, uint32_t DataByteCount, const uint8_t* Buffer,
                         uint32_t SpiRegionType);
BOOLEAN SpiCheckErased(uint64_t Address, BOOLEAN* Failed, EFI_STATUS* Status);
BOOLEAN SpiCheckProgrammed(uint64_t Address, const uint8_t* Data, uint32_t Length, BOOLEAN* Failed,
                           EFI_STATUS* Status);
EFI_STATUS SpiReadStatus(uint8_t* Status);
EFI_STATUS SpiWriteStatus(bool Lock);
void ConvertPointers(EFI_RUNTIME_SERVICES* RuntimeServices);
void RaiseSpiSmi();
