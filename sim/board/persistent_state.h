// What survives a simulated reset: each block keeps here what real hardware
// keeps across a reset (flash contents, the extended CMOS bank, ...). The
// boots of one machine share it; a new machine starts from an empty one and
// each block fills its part from the profile at first power-on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct SpiFlashPersistent {
  std::vector<uint8_t> Contents;  // empty before the first power-on
  bool PoweredOn = false;         // Status and WriteCommands below hold the part's own values
  uint8_t Status = 0;             // block-protect bits 4:2 of the status register
  uint64_t WriteCommands = 0;     // erase, program and status writes received since first power-on
};

struct PersistentState {
  SpiFlashPersistent Flash;
  std::optional<std::array<uint8_t, 128>> Cmos;  // the extended bank, from first power-on
  bool VariablesSeeded = false;                  // the profile's "variables" went into the store
};

}  // namespace sim
