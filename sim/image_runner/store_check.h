// See store_check.cpp: the emulator's check of every store for code to translate
// again, kept for the pages that hold code.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace sim {

// The Size bytes of host memory at Host, mapped into Uc, hold code.
void CodeLiesAt(uc_engine* Uc, void* Host, uint64_t Size);

}  // namespace sim
