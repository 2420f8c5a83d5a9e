// Memory the simulation takes for itself rather than from the heap: fresh
// areas aligned to huge pages, and the storage of the logs a platform keeps.
//
// On this kind of host a fault on a fresh 4 KiB page costs about as much as
// copying a hundred kilobytes, and one on a 2 MiB huge page about what a
// dozen small ones cost. A mirror appends thousands of log entries, which on
// the heap bring in a fresh page every few dozen; LogAllocator takes them from
// huge pages instead and reuses what freed logs give back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

constexpr size_t kHugePageSize = size_t(2) << 20;

// Bytes of fresh memory aligned to a huge page, on huge pages or on 4 KiB
// pages (HugePages is only a hint; without them the memory works the same).
uint8_t* MapFreshArea(size_t Bytes, bool HugePages);
void UnmapFreshArea(uint8_t* Area, size_t Bytes);

// Storage for log containers: blocks rounded up to a power of two, reused
// once freed. Sanitized builds take each block from the heap, so that its
// bounds are checked.
void* TakeLogBlock(size_t Bytes);
void GiveLogBlock(void* Block, size_t Bytes);

template <class T>
struct LogAllocator {
  using value_type = T;
  LogAllocator() = default;
  template <class U>
  LogAllocator(const LogAllocator<U>&) {}
  T* allocate(size_t N) { return static_cast<T*>(TakeLogBlock(N * sizeof(T))); }
  void deallocate(T* P, size_t N) { GiveLogBlock(P, N * sizeof(T)); }
  template <class U>
  bool operator==(const LogAllocator<U>&) const {
    return true;
  }
};

template <class T>
using LogVector = std::vector<T, LogAllocator<T>>;
template <class T>
using LogDeque = std::deque<T, LogAllocator<T>>;

}  // namespace sim
