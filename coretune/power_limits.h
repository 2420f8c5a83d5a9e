// Helpers shared by the plain and the Config TDP power-limit paths.
#pragma once

#include <stdint.h>

#include "coretune/module_state.h"

// A 15-bit power field holds at most this many power units; wider values are
// bounded here so they never spill into the enable or clamp bits.
constexpr uint32_t POWER_FIELD_MAX = 0x7FFF;

// (value, code) pairs ending with a value of 0xFF; code = Y in 4:0, Z in 6:5,
// meaning 2^Y x (1 + Z/4) processor time units.
constexpr unsigned Pl1TimeWindowPairs = 25;
constexpr unsigned Pl3TimeWindowPairs = 19;
extern const uint8_t Pl1TimeWindowTable[Pl1TimeWindowPairs][2];
extern const uint8_t Pl3TimeWindowTable[Pl3TimeWindowPairs][2];

constexpr uint32_t BoundPowerField(uint64_t Units) {
  return Units > POWER_FIELD_MAX ? POWER_FIELD_MAX : static_cast<uint32_t>(Units);
}

// A policy power value (watts, or eighths of a watt) in power units, not bounded.
uint64_t PolicyPowerUnits(uint32_t Value);

// Defaults the policy's PL1 time window (28 s on the long-window host bridges,
// else 8 s), writes it back into the policy and returns it.
uint32_t DefaultPl1TimeWindow();

// Signature class and stepping from the NVS copy of the processor signature.
uint32_t PowerSignatureClass();
uint32_t PowerStepping();

// Records a 32-bit MCHBAR register for S3 resume with the value it holds now.
void RecordMchBarRegister(uint32_t Address);

// Valid NVS Config TDP levels: never more than the area holds.
unsigned NvsCtdpLevelCount();
