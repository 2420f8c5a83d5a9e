// The extended CMOS bank: index at port 0x72, data at port 0x73, 128 bytes
// (bit 7 of the index is ignored) that survive a reset.
#pragma once

#include <cstdint>

namespace sim {

class Board;

// The bank's bytes (null before the block is attached).
uint8_t* ExtendedCmos(Board& B);

// Profile key "cmos": {"0x50": "0x55", ...}, the bank's contents at first power-on.
void AttachExtendedCmos(Board& B);

}  // namespace sim
