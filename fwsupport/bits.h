// Bit-range helpers, so register code reads as "bits 14:0 := PL1".
#pragma once

#include <stdint.h>

constexpr uint64_t BitMask(unsigned High, unsigned Low) {
  return (High - Low >= 63 ? ~0ull : ((1ull << (High - Low + 1)) - 1)) << Low;
}

constexpr uint64_t GetBits(uint64_t Value, unsigned High, unsigned Low) { return (Value & BitMask(High, Low)) >> Low; }

// Replaces bits High:Low of Value with Field; Field bits above the range are dropped.
constexpr uint64_t SetBits(uint64_t Value, unsigned High, unsigned Low, uint64_t Field) {
  return (Value & ~BitMask(High, Low)) | ((Field << Low) & BitMask(High, Low));
}

constexpr bool BitIsSet(uint64_t Value, unsigned Bit) { return ((Value >> Bit) & 1) != 0; }

constexpr uint64_t SetBit(uint64_t Value, unsigned Bit, bool On) {
  return On ? (Value | (1ull << Bit)) : (Value & ~(1ull << Bit));
}

// A register field named once, with its high and low bit, so that register code
// passes one name instead of a pair of bit numbers.
struct BitField {
  uint8_t High, Low;
};

constexpr uint64_t FieldMask(BitField Field) { return BitMask(Field.High, Field.Low); }

// The largest value the field holds.
constexpr uint64_t FieldMax(BitField Field) { return FieldMask(Field) >> Field.Low; }

constexpr uint64_t GetField(uint64_t Value, BitField Field) { return GetBits(Value, Field.High, Field.Low); }

// Replaces the field in Value with X; X bits beyond the field are dropped.
constexpr uint64_t SetField(uint64_t Value, BitField Field, uint64_t X) {
  return SetBits(Value, Field.High, Field.Low, X);
}

// Byte K of a register, counted from the least significant.
constexpr BitField ByteField(unsigned K) { return {uint8_t(8 * K + 7), uint8_t(8 * K)}; }

static_assert(BitMask(14, 0) == 0x7FFF);
static_assert(BitMask(63, 0) == ~0ull);
static_assert(SetBits(0xFFFF, 7, 4, 0x3) == 0xFF3F);
static_assert(GetBits(0x1234, 15, 8) == 0x12);
static_assert(FieldMax(BitField{30, 24}) == 0x7F);
static_assert(SetField(0xFFFF, BitField{7, 4}, 0x3) == 0xFF3F);
static_assert(GetField(0x1234, BitField{15, 8}) == 0x12);
