// Bit-range helpers, so register code reads as "bits 14:0 := PL1".
#pragma once

#include <stdint.h>

constexpr uint64_t BitMask(unsigned High, unsigned Low) {
  return (High - Low >= 63 ? ~0ull : ((1ull << (High - Low + 1)) - 1)) << Low;
}

constexpr uint64_t GetBits(uint64_t Value, unsigned High, unsigned Low) {
  return (Value & BitMask(High, Low)) >> Low;
}

// Replaces bits High:Low of Value with Field; Field bits above the range are dropped.
constexpr uint64_t SetBits(uint64_t Value, unsigned High, unsigned Low, uint64_t Field) {
  return (Value & ~BitMask(High, Low)) | ((Field << Low) & BitMask(High, Low));
}

constexpr bool BitIsSet(uint64_t Value, unsigned Bit) { return ((Value >> Bit) & 1) != 0; }

constexpr uint64_t SetBit(uint64_t Value, unsigned Bit, bool On) {
  return On ? (Value | (1ull << Bit)) : (Value & ~(1ull << Bit));
}

static_assert(BitMask(14, 0) == 0x7FFF);
static_assert(BitMask(63, 0) == ~0ull);
static_assert(SetBits(0xFFFF, 7, 4, 0x3) == 0xFF3F);
static_assert(GetBits(0x1234, 15, 8) == 0x12);
