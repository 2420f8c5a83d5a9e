// What survives a simulated reset: each block keeps here what real hardware
// keeps across a reset (flash contents and the part's own flaws, the extended
// CMOS bank, the BMC's settings, ...). The boots of one machine share it; a new
// machine starts from an empty one and each block fills its part from the
// profile at first power-on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/board/flash_contents.h"

namespace sim {

// A bit that will not program: the mask bits of the byte stay 1 for the first
// Failures programs that try to clear them (0 = for ever). Seen counts those
// programs over the life of the part, so a weak bit that heals stays healed.
struct SpiStuckBits {
  uint32_t Address;
  uint8_t Mask;
  unsigned Failures;
  unsigned Seen = 0;
};

struct SpiFlashPersistent {
  FlashContents Contents;               // size 0 before the first power-on
  bool PoweredOn = false;               // Status and WriteCommands below hold the part's own values
  uint8_t Status = 0;                   // block-protect bits 4:2 of the status register
  uint64_t WriteCommands = 0;           // erase, program and status writes received since first power-on
  std::vector<SpiStuckBits> StuckBits;  // the part's flaws, from first power-on, by address
};

// The BMC runs on standby power: a host reset does not clear what it was told.
struct BmcPersistent {
  bool PoweredOn = false;
  uint8_t FrontPanelDisables = 0;  // bits 3:0, as Set Front Panel Button Enables left them
};

struct PersistentState {
  SpiFlashPersistent Flash;
  std::optional<std::array<uint8_t, 128>> Cmos;  // the extended bank, from first power-on
  bool VariablesSeeded = false;                  // the profile's "variables" went into the store
  BmcPersistent Bmc;
};

}  // namespace sim
