// Stores outside the images skip the emulator's check for code they overwrite.
//
// Unicorn 2.0.1 runs every store to emulated RAM through its self-modifying-code
// check, which gathers the written page's descriptors into a freshly allocated tree
// and frees it again: a quarter of a mirror's time (the mirror copies 4 MiB a byte
// at a time). Only the images' pages ever hold code (anything fetched elsewhere is
// a call out or a fault), so a store anywhere else can have nothing to invalidate.
// The check's three steps are reached through the library's symbol table, so the
// definitions below take their place; they defer to the library's own for the
// images' pages, and for everything when the library is not that version.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>

#include "sim/image_runner/store_check.h"

namespace sim {
namespace {

using Function = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

struct Library {
  Function Lock = nullptr, Invalidate = nullptr, Unlock = nullptr;
  uint64_t (*RamAddress)(uc_engine*, void*) = nullptr;
  bool Known = false;  // the version whose arguments are known
};

const Library& Real() {
  static const Library L = [] {
    Library R;
    R.Lock = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "page_collection_lock_x86_64"));
    R.Invalidate = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "tb_invalidate_phys_page_fast_x86_64"));
    R.Unlock = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "page_collection_unlock_x86_64"));
    R.RamAddress = reinterpret_cast<uint64_t (*)(uc_engine*, void*)>(dlsym(RTLD_NEXT, "qemu_ram_addr_from_host_x86_64"));
    unsigned Major = 0, Minor = 0;
    unsigned Combined = uc_version(&Major, &Minor);
    // uc_version gives major, minor, patch and extra a byte each, from the top.
    R.Known = Major == 2 && Minor == 0 && ((Combined >> 8) & 0xFF) == 1 && R.Lock && R.Invalidate && R.Unlock &&
              R.RamAddress;
    return R;
  }();
  return L;
}

// RAM offsets (the emulator's own numbering) of the pages that hold code.
constexpr unsigned kMaxCode = 64;
struct Range {
  uint64_t Begin, End;
};
Range gCode[kMaxCode];
std::atomic<unsigned> gCodeCount{0};
bool gEnabled = false;
// Stands for "no pages gathered": the store cannot have hit code.
char gNothing;

bool MayHoldCode(uint64_t Begin, uint64_t End) {
  unsigned Count = gCodeCount.load(std::memory_order_acquire);
  for (unsigned I = 0; I < Count; ++I)
    if (Begin < gCode[I].End && gCode[I].Begin < End) return true;
  return false;
}

}  // namespace

void CodeLiesAt(uc_engine* Uc, void* Host, uint64_t Size) {
  const Library& L = Real();
  unsigned Count = gCodeCount.load();
  if (!L.Known || Count == kMaxCode) {
    gEnabled = false;  // every store is checked, as the library does
    return;
  }
  uint64_t Begin = L.RamAddress(Uc, Host);
  gCode[Count] = {Begin, Begin + Size};
  gCodeCount.store(Count + 1, std::memory_order_release);
  gEnabled = true;
}

}  // namespace sim

extern "C" {

uint64_t page_collection_lock_x86_64(uint64_t Uc, uint64_t Begin, uint64_t End, uint64_t A4, uint64_t A5,
                                     uint64_t A6) {
  if (sim::gEnabled && !sim::MayHoldCode(Begin, End)) return reinterpret_cast<uint64_t>(&sim::gNothing);
  return sim::Real().Lock(Uc, Begin, End, A4, A5, A6);
}

uint64_t tb_invalidate_phys_page_fast_x86_64(uint64_t Uc, uint64_t Pages, uint64_t A3, uint64_t A4, uint64_t A5,
                                             uint64_t A6) {
  if (Pages == reinterpret_cast<uint64_t>(&sim::gNothing)) return 0;
  return sim::Real().Invalidate(Uc, Pages, A3, A4, A5, A6);
}

uint64_t page_collection_unlock_x86_64(uint64_t Pages, uint64_t A2, uint64_t A3, uint64_t A4, uint64_t A5,
                                       uint64_t A6) {
  if (Pages == reinterpret_cast<uint64_t>(&sim::gNothing)) return 0;
  return sim::Real().Unlock(Pages, A2, A3, A4, A5, A6);
}
}
