// The extended CMOS bank: index at port 0x72, data at port 0x73, 128 bytes
// (bit 7 of the index is ignored) that survive a reset.
#pragma once

#include <cstdint>

#include "sim/profile/config.h"

namespace sim {

class Board;

class ExtendedCmosBlock {
 public:
  // The bank keeps what the previous boot left; the profile fills it at first power-on.
  ExtendedCmosBlock(Board& B, const CmosConfig& Config);
  ExtendedCmosBlock(const ExtendedCmosBlock&) = delete;
  ExtendedCmosBlock& operator=(const ExtendedCmosBlock&) = delete;

  uint8_t* Bank();

 private:
  Board& Brd;
  uint8_t Index = 0;  // the index latch does not survive a reset
};

// The bank's 128 bytes.
uint8_t* ExtendedCmos(Board& B);

}  // namespace sim
