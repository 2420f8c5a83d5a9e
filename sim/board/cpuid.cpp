// CPUID by leaf and sub-leaf.
#include "sim/board/board.h"

namespace sim {

// A second call with the same leaf and subleaf replaces the first.
void Board::SetCpuid(uint32_t Leaf, int64_t Subleaf, CpuidValue Value) { CpuidTable[{Leaf, Subleaf}] = Value; }

// Each kind of query falls back on the other: a negative subleaf tries entry -1, then 0; subleaf 2
// tries 2, then -1. With neither present the result is a default CpuidValue.
CpuidValue Board::Cpuid(uint32_t Leaf, int64_t Subleaf) const {
  if (Subleaf < 0) {
    auto It = CpuidTable.find({Leaf, -1});
    if (It != CpuidTable.end()) return It->second;
    It = CpuidTable.find({Leaf, 0});
    return It != CpuidTable.end() ? It->second : CpuidValue{};
  }
  auto It = CpuidTable.find({Leaf, Subleaf});
  if (It != CpuidTable.end()) return It->second;
  It = CpuidTable.find({Leaf, -1});
  return It != CpuidTable.end() ? It->second : CpuidValue{};
}

}  // namespace sim
