// What the plain and the Config TDP power-limit paths share: the time-window
// encoding, the defaulted PL1 window, the processor signature as the NVS area
// holds it, the S3 record of an MCHBAR mirror and the bounded level count.
// Both paths call down into these; nothing here calls back up.
#pragma once

#include <stdint.h>

#include "coretune/module_state.h"
#include "coretune/power_units.h"

// (value, code) pairs ending with a value of 0xFF; code = Y in 4:0, Z in 6:5,
// meaning 2^Y x (1 + Z/4) processor time units.
constexpr unsigned Pl1TimeWindowPairs = 25;
constexpr unsigned Pl3TimeWindowPairs = 19;
extern const uint8_t Pl1TimeWindowTable[Pl1TimeWindowPairs][2];
extern const uint8_t Pl3TimeWindowTable[Pl3TimeWindowPairs][2];

// The code of the last entry whose value is not above Value (the first entry's
// below it, the last one's beyond it).
uint8_t LookupTimeWindow(uint32_t Value, const uint8_t (*Table)[2]);

// Defaults the policy's PL1 time window to the host bridge's, writes it back
// into the policy and returns it.
uint32_t DefaultPl1TimeWindow();

// Signature class and stepping from the NVS copy of the processor signature.
uint32_t PowerSignatureClass();
uint32_t PowerStepping();

// Records a 32-bit MCHBAR register for S3 resume with the value it holds now.
void RecordMchBarRegister(uint32_t Address);

// Valid NVS Config TDP levels: never more than the area holds.
unsigned NvsCtdpLevelCount();
