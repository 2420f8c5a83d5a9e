// MSRs per logical processor: one value per thread, core or package as the
// register's scope says; read-only bits, lock bits and device hooks honoured on
// driver accesses, and an access to an unmodelled MSR recorded as a fault.
#include "sim/board/board.h"

namespace sim {

// Stores each register's rules in Msrs and its values in MsrValues; both are filled here for the
// same index, so a register must be defined before it is used, and defining it again resets its
// values. ReadMsr and WriteMsr act for the thread in Current and apply the rules, while PeekMsr
// and PokeMsr reach any thread's value without faults, hooks or logging.
void Board::DefineMsr(uint32_t Index, MsrModel Model, uint64_t PowerOn) {
  size_t Slots = Model.Scope == MsrScope::Thread ? Threads : Model.Scope == MsrScope::Core ? Threads / PerCore : 1;
  Msrs[Index] = std::move(Model);
  MsrValues[Index].assign(Slots, PowerOn);
}

MsrModel* Board::Msr(uint32_t Index) {
  auto It = Msrs.find(Index);
  return It == Msrs.end() ? nullptr : &It->second;
}

size_t Board::MsrSlot(const MsrModel& M, unsigned Thread) const {
  switch (M.Scope) {
    case MsrScope::Thread:
      return Thread;
    case MsrScope::Core:
      // Threads of a core are numbered together: with PerCore 2, threads 4 and 5 share slot 2.
      return Thread / PerCore;
    case MsrScope::Package:
      return 0;
  }
  return 0;
}

uint64_t Board::PeekMsr(unsigned Thread, uint32_t Index) const {
  auto It = Msrs.find(Index);
  if (It == Msrs.end() || Thread >= Threads) return 0;
  return MsrValues.at(Index)[MsrSlot(It->second, Thread)];
}

void Board::PokeMsr(unsigned Thread, uint32_t Index, uint64_t Value) {
  auto It = Msrs.find(Index);
  if (It == Msrs.end() || Thread >= Threads) return;
  MsrValues[Index][MsrSlot(It->second, Thread)] = Value;
}

uint64_t Board::ReadMsr(uint32_t Index) {
  auto It = Msrs.find(Index);
  if (It == Msrs.end()) {
    Fault("rdmsr of unmodelled MSR " + Hex(Index) + " on thread " + std::to_string(Current));
    return 0;
  }
  uint64_t Stored = MsrValues[Index][MsrSlot(It->second, Current)];
  // The hook's result goes to the caller only; the stored value stays as it was.
  if (It->second.OnRead) return It->second.OnRead(*this, Current, Stored);
  return Stored;
}

void Board::WriteMsr(uint32_t Index, uint64_t Value) {
  auto It = Msrs.find(Index);
  if (It == Msrs.end()) {
    Fault("wrmsr of unmodelled MSR " + Hex(Index) + " on thread " + std::to_string(Current));
    return;
  }
  MsrModel& M = It->second;
  if (M.WriteFaults) {
    Fault("wrmsr of read-only MSR " + Hex(Index) + " on thread " + std::to_string(Current));
    return;
  }
  uint64_t& Stored = MsrValues[Index][MsrSlot(M, Current)];
  uint64_t Keep = M.ReadOnlyMask;
  // The lock is judged by the old value, so the write that sets it still changes the other bits.
  // With lock bit 15 and LockedMask 0xFFFF, writing 0x10005 over 0x8003 stores 0x18003.
  if (M.LockBit >= 0 && ((Stored >> M.LockBit) & 1)) Keep |= M.LockedMask | (1ull << M.LockBit);
  Stored = (Stored & Keep) | (Value & ~Keep);
  Written[Current].insert(Index);
  MsrLog.push_back({Current, Index, Stored});
  // Runs last, so the hook sees the merged value already stored and logged.
  if (M.OnWrite) M.OnWrite(*this, Current, Stored);
}

}  // namespace sim
