// Hardware blocks of the simulated board; each lives in its own file.
#pragma once

namespace sim {

class Board;

void DefineKnownMsrs(Board& B);  // msr_catalog.cpp: every MSR the board models
void AttachChipset(Board& B);    // chipset.cpp: host bridge, LPC bridge, APM ports, MCHBAR registers
void AttachBlocks(Board& B);     // blocks.cpp: the remaining blocks, in order

}  // namespace sim
