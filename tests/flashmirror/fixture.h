// A simulated machine for FlashMirrorDxe: boots the default board with a
// profile overlay, loads the driver with fresh module state and plays the
// outside caller of RegionMirrorProtocol. The machine state (flash, CMOS,
// variables) carries over from one boot to the next.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "flashmirror/flashmirror.h"
#include "sim/board/cmos.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/bmc.h"
#include "sim/platform/boot_message.h"
#include "sim/platform/pch_spi.h"
#include "sim/platform/platform.h"

namespace fmtest {

constexpr uint64_t kWindowBase = 0xFF000000;  // 16 MiB part

// The four regions of the published flash layout, without the table's end entry.
constexpr std::span<const BackupRegionEntry> kRegions{BackupRegionTable, BackupRegionCount};

class FlashMirrorTest : public ::testing::Test {
 protected:
  // Whatever a test did, the board saw no unmodelled access, #GP or misuse.
  void TearDown() override;
  // Starts a boot of the default board (or the one Overlay "extends") with Overlay (JSON object text) merged in.
  // The first call fixes the profile; later calls start the next boot of the same machine.
  void Boot(const std::string& Overlay = "{}");
  void NextBoot() { Boot(OverlayText); }
  // Loads the driver (fresh module state) and runs its entry point.
  EFI_STATUS LoadDriver();
  // Runs one protocol function as the outside caller; false when the boot ended in a reset.
  bool Process(EFI_STATUS* Status = nullptr);
  bool Finish(EFI_STATUS* Status = nullptr);
  // Runs F as driver code (with the driver's service tables kept).
  template <class Fn>
  bool AsDriver(Fn&& F) {
    return P->RunAs("FlashMirrorDxe", std::forward<Fn>(F));
  }
  // A whole boot as the platform runs it: entry point, Process, Finish.
  bool RunBoot(const std::string& Overlay);

  sim::Platform& Plat() { return *P; }
  sim::Board& Brd() { return P->TheBoard(); }
  sim::SpiFlashBlock& Flash() { return *sim::FindSpiFlash(Brd()); }
  std::vector<uint8_t> FlashBytes() { return Flash().Part->Image(); }
  uint8_t FlashAt(uint64_t WindowAddress) { return Flash().Part->At(uint32_t(WindowAddress - kWindowBase)); }
  sim::PchSpiController& Spi() { return *sim::FindPchSpi(*P); }
  uint8_t* Cmos() { return sim::ExtendedCmos(Brd()); }
  const sim::Variable* Var(const std::string& Name, const EFI_GUID& Guid);
  std::vector<std::u16string> Messages();
  // Execute calls that reached the part with the given menu Operation.
  std::vector<sim::SpiExecuteRecord> Executed(uint32_t Operation, bool WritesOnly = true);
  // Bytes [Address, Address + Size) of the window.
  std::vector<uint8_t> WindowBytes(uint64_t Address, uint32_t Size);
  std::vector<uint8_t> WindowBytes(const BackupRegion& R) { return WindowBytes(R.Address, R.Size); }
  // Whether the window holds Expected from Address (compared in place, without a copy).
  bool WindowHolds(uint64_t Address, const uint8_t* Expected, uint32_t Size) {
    return Flash().Part->Contents().Matches(uint32_t(Address - kWindowBase), Expected, Size);
  }
  // The write path is closed: BIOS write enable clear, ranges 0, 1, 3, 4 enabled, flash MTRR write-protect.
  void ExpectWriteWindowClosed();

  static std::string RequestVariable(uint8_t Value, uint32_t Attributes = 7);
  static std::string BootIdentifyVariable(const std::vector<uint8_t>& Data);

  std::string OverlayText;
  sim::MachineState Machine;
  std::unique_ptr<sim::Platform> P;
  sim::Profile Prof;
};

}  // namespace fmtest
