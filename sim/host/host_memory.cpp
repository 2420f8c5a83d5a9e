// Fresh areas and log blocks: blocks up to kLargestPooled come from huge-page
// chunks, one free list per power of two; larger ones get an area of their own,
// returned to the system when freed.
#include "sim/host/host_memory.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace sim {

uint8_t* MapFreshArea(size_t Bytes, bool HugePages) {
  auto* Raw = static_cast<uint8_t*>(mmap(nullptr, Bytes + kHugePageSize, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (Raw == MAP_FAILED) throw std::bad_alloc();
  // Aligned, so that the first and last huge page are whole.
  uint8_t* Area = Raw + (kHugePageSize - reinterpret_cast<uintptr_t>(Raw) % kHugePageSize) % kHugePageSize;
  if (Area != Raw) munmap(Raw, size_t(Area - Raw));
  if (Raw + Bytes + kHugePageSize != Area + Bytes)
    munmap(Area + Bytes, size_t(Raw + Bytes + kHugePageSize - (Area + Bytes)));
  madvise(Area, Bytes, HugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return Area;
}

void UnmapFreshArea(uint8_t* Area, size_t Bytes) { munmap(Area, Bytes); }

namespace {

constexpr size_t kSmallest = 64;
constexpr size_t kLargestPooled = size_t(1) << 20;

class LogBlocks {
 public:
  static LogBlocks& Get() {
    static LogBlocks* Blocks = new LogBlocks;  // outlives every log, whatever the exit order
    return *Blocks;
  }
  void* Take(size_t Bytes) {
    size_t Size = Rounded(Bytes);
    if (Size > kLargestPooled) return MapFreshArea(Size, true);
    std::lock_guard<std::mutex> Hold(Lock);
    std::vector<void*>& List = Free[ClassOf(Size)];
    if (!List.empty()) {
      void* Block = List.back();
      List.pop_back();
      return Block;
    }
    if (Next == nullptr || size_t(End - Next) < Size) {
      Next = MapFreshArea(kHugePageSize, true);  // what was left of the last chunk stays unused
      End = Next + kHugePageSize;
    }
    void* Block = Next;
    Next += Size;
    return Block;
  }
  void Give(void* Block, size_t Bytes) {
    size_t Size = Rounded(Bytes);
    if (Size > kLargestPooled) return UnmapFreshArea(static_cast<uint8_t*>(Block), Size);
    std::lock_guard<std::mutex> Hold(Lock);
    Free[ClassOf(Size)].push_back(Block);
  }

 private:
  static size_t Rounded(size_t Bytes) {
    return Bytes <= kSmallest ? kSmallest
           : Bytes > kLargestPooled ? (Bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize
                                    : std::bit_ceil(Bytes);
  }
  static size_t ClassOf(size_t Size) { return size_t(std::countr_zero(Size) - std::countr_zero(kSmallest)); }
  std::mutex Lock;
  std::array<std::vector<void*>, std::countr_zero(kLargestPooled) - std::countr_zero(kSmallest) + 1> Free;
  uint8_t *Next = nullptr, *End = nullptr;
};

}  // namespace

void* TakeLogBlock(size_t Bytes) {
#if FW_SANITIZE
  return ::operator new(Bytes);
#else
  return LogBlocks::Get().Take(Bytes);
#endif
}

void GiveLogBlock(void* Block, size_t Bytes) {
#if FW_SANITIZE
  ::operator delete(Block, Bytes);
#else
  LogBlocks::Get().Give(Block, Bytes);
#endif
}

}  // namespace sim
