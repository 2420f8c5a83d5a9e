// Every MSR the board models: its scope, the bits writes cannot change, and
// its lock bit. Any other index faults, as rdmsr/wrmsr of it would on silicon.
#pragma once

#include <cstdint>

namespace sim {

class Board;

// Defines every modelled MSR on the board (power-on value 0).
void DefineKnownMsrs(Board& B);
// True for an index DefineKnownMsrs defines; profiles may give power-on values only for these.
bool IsModelledMsr(uint32_t Index);
// How many indices IsModelledMsr accepts: no profile can give more MSR values per processor.
unsigned ModelledMsrCount();

}  // namespace sim
