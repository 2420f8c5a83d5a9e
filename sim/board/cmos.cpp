/*
 * Serves the extended CMOS bank through an index port and a data port. A write to the index port
 * picks the byte that later data accesses reach; the bytes live in the board's persistent state,
 * so the next board built on it sees them.
 */
#include "sim/board/cmos.h"

#include "sim/board/board.h"

namespace sim {

namespace {

constexpr uint16_t kIndexPort = 0x72;
constexpr uint16_t kDataPort = 0x73;
constexpr uint8_t kIndexMask = 0x7F;

}  // namespace

ExtendedCmosBlock::ExtendedCmosBlock(Board& B, const CmosConfig& Config) : Brd(B) {
  auto& Stored = B.Persistent().Cmos;
  // Only an empty state takes the profile's bytes.
  if (!Stored) Stored = Config.Bank;
  // The mask keeps Index below 128, inside the bank: writing 0x85 selects byte 5.
  B.AddIoDevice(kIndexPort,
                IoDevice{"extended CMOS index", [this](Board&, uint16_t, unsigned) -> uint32_t { return Index; },
                         [this](Board&, uint16_t, unsigned, uint32_t V) { Index = uint8_t(V & kIndexMask); }});
  B.AddIoDevice(kDataPort,
                IoDevice{"extended CMOS data", [this](Board&, uint16_t, unsigned) -> uint32_t { return Bank()[Index]; },
                         [this](Board&, uint16_t, unsigned, uint32_t V) { Bank()[Index] = uint8_t(V); }});
}

uint8_t* ExtendedCmosBlock::Bank() { return Brd.Persistent().Cmos->data(); }

uint8_t* ExtendedCmos(Board& B) { return B.Cmos().Bank(); }

}  // namespace sim
