// Stands in for the platform component that calls RegionMirrorProtocol after
// the entry points: ProcessBackupRequest, then FinishBackupRequest, in every
// boot, as the real caller does. Keeps what it saw for the report.
#pragma once

#include <cstdint>
#include <optional>

#include "tools/fwsim/report.h"

namespace fwsim {

// The window address of BIOS-region offset 0 under the mirror's init table.
constexpr uint64_t kBiosRegionWindow = 0xFF400000;
constexpr uint32_t kMirrorBlock = 0x10000;  // the mirror copies and verifies 64 KiB at a time
// The request's copy in extended CMOS: a signature byte on each side of the value.
constexpr uint8_t kCmosSignatureLowIndex = 0x50, kCmosValueIndex = 0x51, kCmosSignatureHighIndex = 0x52;
constexpr uint8_t kCmosSignatureLow = 0x55, kCmosSignatureHigh = 0xAA;

// The flash protection as a posture checker reads it.
struct FlashPosture {
  uint8_t BiosControl = 0;
  uint32_t ProtectedRange[5] = {};
  bool LockedDown = false;
  uint8_t PartStatus = 0;  // the part's status register (bits 4:2 block protect)
};
FlashPosture ReadFlashPosture(sim::Board& B);

struct RegionMirrorCaller : sim::PlatformComponent {
  Json RequestSeen;     // the request variable and CMOS bytes before the calls
  bool Called = false;  // the protocol was there to call
  EFI_STATUS ProcessStatus = EFI_ABORTED, FinishStatus = EFI_ABORTED;
  bool ProcessReturned = false, FinishReturned = false;  // false: a reset ended the boot inside
  uint64_t FlushesBefore = 0;                            // the board's cache flushes before the calls
  // The boot's pool allocations before and after ProcessBackupRequest: an
  // injected failure numbered in between happened inside the mirror.
  uint64_t AllocationsBefore = 0, AllocationsAfter = 0;
  FlashPosture Before;                   // the flash protection before the calls
  std::optional<uint8_t> PanelBefore;    // the BMC's front-panel disables before the calls
};

// The power failed in this boot (a power cut injected into a flash command).
bool PowerWasCut(sim::Platform& P);

void RunRegionMirrorCaller(BootContext& Ctx);

// The request stores as the report writes them: a variable's attributes and
// data (null when absent), and the extended CMOS bytes 0x50 to 0x52 (null
// without the bank).
Json VariableValue(sim::FirmwareCore& Core, const char* Name, const EFI_GUID& Guid);
Json CmosRequestBytes(sim::Board& B);

}  // namespace fwsim
