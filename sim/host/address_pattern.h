// What a fresh flash part holds where the profile says nothing: a byte that
// depends on the address (and a seed, for pattern fills), so that any two
// regions differ and a misplaced copy shows.
#pragma once

#include <cstdint>

namespace sim {

inline uint8_t AddressPatternByte(uint32_t Address, uint32_t Seed) {
  uint32_t X = Address * 2654435761u + Seed * 40503u + 0x9E37;
  X ^= X >> 15;
  X *= 0x2C1B3C6Du;
  X ^= X >> 12;
  return uint8_t(X);
}

// Out[I] = AddressPatternByte(Address + I, Seed), the address wrapping at 4 GiB;
// the same bytes at AlsoOut too when it is given (one pass for two copies).
void FillAddressPattern(uint8_t* Out, uint32_t Address, uint32_t Length, uint32_t Seed, uint8_t* AlsoOut = nullptr);

}  // namespace sim
