// Flash contents by sector: shown from the power-on image or the shared
// address pattern until a sector is written or a fill makes it differ.
#include "sim/board/flash_contents.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "sim/host/address_pattern.h"
#include "sim/host/host_memory.h"

namespace sim {

namespace {

constexpr uint32_t kSector = FlashContents::kSectorSize;
constexpr uint32_t kLargestPart = 0x4000000;  // 64 MiB, the most a profile's flash.size may give

// Storage for sectors of a part's own. A freed sector waits for the next part
// of the process. The first few come from 4 KiB pages: a mirror stores only
// the couple of sectors it marks, and a huge page for them would cost more
// than it saves. After that, huge-page slabs. Sanitized builds take each
// sector from the heap, so that its bounds are checked.
class SectorStore {
 public:
  static SectorStore& Get() {
    static SectorStore* Store = new SectorStore;  // outlives every part, whatever the exit order
    return *Store;
  }
  uint8_t* Take() {
#if FW_SANITIZE
    return new uint8_t[kSector];
#else
    std::lock_guard<std::mutex> Hold(Lock);
    if (!Free.empty()) {
      uint8_t* Sector = Free.back();
      Free.pop_back();
      return Sector;
    }
    if (Next == End) {
      size_t Bytes = Slabs++ == 0 ? kFirstSlab : kHugePageSize;
      Next = MapFreshArea(Bytes, Bytes == kHugePageSize);
      End = Next + Bytes;
    }
    uint8_t* Sector = Next;
    Next += kSector;
    return Sector;
#endif
  }
  void Give(uint8_t* Sector) {
#if FW_SANITIZE
    delete[] Sector;
#else
    std::lock_guard<std::mutex> Hold(Lock);
    Free.push_back(Sector);
#endif
  }

 private:
  static constexpr size_t kFirstSlab = 16 * kSector;
  std::mutex Lock;
  std::vector<uint8_t*> Free;
  uint8_t *Next = nullptr, *End = nullptr;  // the current slab's sectors not handed out yet
  unsigned Slabs = 0;
};

std::shared_ptr<uint8_t[]> NewSector() {
  return std::shared_ptr<uint8_t[]>(SectorStore::Get().Take(), [](uint8_t* S) { SectorStore::Get().Give(S); });
}

const uint8_t* ErasedSector() {
  static const std::vector<uint8_t> Erased(kSector, 0xFF);
  return Erased.data();
}

// The address pattern of seed 0, computed a sector at a time as parts first
// read it and kept for the life of the process. The sectors lie one after the
// other in the order they were first read, so that the regions a mirror reads
// fill whole huge pages rather than bringing in one for each 2 MiB of the
// part's address space they fall in. Sanitized builds give each sector a heap
// block of its own, so that a read past its end is caught. The sector's bytes
// are copied to CopyTo too when it is given, in the same pass as they are made.
const uint8_t* SharedPatternSector(uint32_t Index, uint8_t* CopyTo = nullptr) {
  constexpr uint32_t kSectors = kLargestPart / kSector;
  if (Index >= kSectors) throw std::out_of_range("flash sector beyond the largest part");
  static std::mutex Lock;
  std::lock_guard<std::mutex> Hold(Lock);
#if FW_SANITIZE
  static auto* Sectors = new std::vector<std::unique_ptr<uint8_t[]>>(kSectors);
  std::unique_ptr<uint8_t[]>& S = (*Sectors)[Index];
  if (!S) {
    S.reset(new uint8_t[kSector]);
    FillAddressPattern(S.get(), Index * kSector, kSector, 0, CopyTo);
  } else if (CopyTo) {
    std::memcpy(CopyTo, S.get(), kSector);
  }
  return S.get();
#else
  static uint8_t* Area = MapFreshArea(kLargestPart, true);
  static uint32_t Made = 0;
  // Where sector K lies in the area, plus one (0: not made yet). Static
  // storage starts zero without being written, so a lookup faults in only
  // the page of entries it reads.
  static uint16_t Slot[kSectors];
  static_assert(kSectors <= 0xFFFF);
  if (Slot[Index] == 0) {
    FillAddressPattern(Area + size_t(Made) * kSector, Index * kSector, kSector, 0, CopyTo);
    Slot[Index] = uint16_t(++Made);
  } else if (CopyTo) {
    std::memcpy(CopyTo, Area + size_t(Slot[Index] - 1) * kSector, kSector);
  }
  return Area + size_t(Slot[Index] - 1) * kSector;
#endif
}

bool AllErased(const uint8_t* Bytes, uint32_t Length) {
  return Length == 0 || (Bytes[0] == 0xFF && std::memcmp(Bytes, Bytes + 1, Length - 1) == 0);
}

}  // namespace

FlashContents::FlashContents(const SpiFlashConfig& C)
    : Bytes(C.Size), PowerOnImage(C.Image), Fills(C.Fill), Sectors((C.Size + kSector - 1) / kSector),
      Filled(Sectors.size(), false) {
  for (const SpiFlashFill& F : Fills)
    for (uint64_t S = F.At / kSector; S < Sectors.size() && S * kSector < F.At + F.Size; ++S) Filled[S] = true;
  // The last sector of a part that does not end on a sector boundary gets its own storage, so
  // that every sector has kSector bytes behind it.
  if (Bytes % kSector != 0) Filled.back() = true;
}

void FlashContents::Resolve(Sector& S, uint32_t Index) const {
  uint32_t Base = Index * kSector;
  if (!Filled[Index]) {
    S.View = PowerOnImage ? PowerOnImage->data() + Base : SharedPatternSector(Index);
    return;
  }
  std::shared_ptr<uint8_t[]> Own = NewSector();
  uint32_t Length = std::min(kSector, Bytes - Base);
  std::memset(Own.get(), 0xFF, kSector);
  if (PowerOnImage)
    std::memcpy(Own.get(), PowerOnImage->data() + Base, Length);
  else
    std::memcpy(Own.get(), SharedPatternSector(Index), Length);
  for (const SpiFlashFill& F : Fills) {
    uint64_t From = std::max<uint64_t>(F.At, Base), To = std::min<uint64_t>(F.At + F.Size, Base + Length);
    if (From >= To) continue;
    if (F.Byte)
      std::memset(Own.get() + (From - Base), *F.Byte, To - From);
    else
      FillAddressPattern(Own.get() + (From - Base), uint32_t(From), uint32_t(To - From), F.PatternSeed);
  }
  if (Length == kSector && AllErased(Own.get(), kSector)) {
    S.View = ErasedSector();
    return;
  }
  S.View = Own.get();
  S.Own = std::move(Own);
}

// Data is a whole sector of bytes that may be ones the last Read copied out:
// in the buffer it filled, or else StreamOffset bytes into a copy of that
// buffer (a request record the bytes were passed on in). Shared only when they
// are still exactly that sector's bytes: S then shows the same storage (a
// shared source, or storage of the other sector's own, which then is copied on
// the next write to either).
bool FlashContents::ShareCopiedSector(Sector& S, const uint8_t* Data, uint32_t StreamOffset) {
  uintptr_t At = reinterpret_cast<uintptr_t>(Data);
  uint64_t Into = At >= LastRead.Out && At - LastRead.Out < LastRead.Length ? At - LastRead.Out : StreamOffset;
  if (LastRead.Length < kSector || Into > LastRead.Length - kSector) return false;
  uint64_t From = uint64_t(LastRead.Address) + Into;
  if (From % kSector != 0 || From + kSector > Bytes) return false;
  const Sector& Source = Sectors[From / kSector];
  // An unstable sector senses anew on every read: its storage is its own alone.
  if (UnstableIn(uint32_t(From), kSector)) return false;
  if (Source.View == nullptr || std::memcmp(Source.View, Data, kSector) != 0) return false;
  S = Source;
  return true;
}

const uint8_t* FlashContents::RawView(uint32_t Address) const {
  Sector& S = Sectors[Address / kSector];
  if (S.View == nullptr) Resolve(S, Address / kSector);
  return S.View + Address % kSector;
}

// Shown from a shared source, or shared with a copy of these contents: copy on write.
void FlashContents::MakeOwn(Sector& S) {
  if (S.Own && S.Own.use_count() == 1) return;
  std::shared_ptr<uint8_t[]> Own = NewSector();
  std::memcpy(Own.get(), S.View, kSector);
  S.Own = std::move(Own);
  S.View = S.Own.get();
}

const uint8_t* FlashContents::ReadView(uint32_t Address) const {
  Sense(Address, kSector - Address % kSector);
  return RawView(Address);
}

uint8_t* FlashContents::WriteView(uint32_t Address) {
  Sector& S = Sectors[Address / kSector];
  if (S.View == nullptr) Resolve(S, Address / kSector);
  MakeOwn(S);
  return S.Own.get() + Address % kSector;
}

void FlashContents::EraseSector(uint32_t Address) {
  Sector& S = Sectors[Address / kSector];
  S.Own.reset();
  S.View = ErasedSector();
  ForgetUnstable(Address - Address % kSector, kSector);
}

uint8_t FlashContents::Noise(uint32_t Address, uint64_t Read) const {
  uint64_t X = NoiseSeed ^ (uint64_t(Address) * 0x9E3779B97F4A7C15ull) ^ (Read * 0xD1B54A32D192ED03ull);
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
  return uint8_t(X ^ (X >> 31));
}

void FlashContents::Sense(uint32_t Address, uint32_t Length) const {
  if (Weak.empty()) return;
  auto It = Weak.lower_bound(Address);
  if (It == Weak.end() || It->first - Address >= Length) return;
  ++Reads;
  for (; It != Weak.end() && It->first - Address < Length; ++It) {
    Sector& S = Sectors[It->first / kSector];
    MakeOwn(S);  // a copy of these contents (a saved machine) may share it
    uint8_t& Cell = S.Own[It->first % kSector];
    Cell = uint8_t((Cell & ~It->second) | (Noise(It->first, Reads) & It->second));
  }
}

void FlashContents::Peek(uint32_t Address, uint8_t* Out, uint32_t Length) const {
  for (uint32_t Done = 0; Done < Length;) {
    uint32_t Run = std::min(Length - Done, kSector - (Address + Done) % kSector);
    std::memcpy(Out + Done, RawView(Address + Done), Run);
    Done += Run;
  }
  for (auto It = Weak.lower_bound(Address); It != Weak.end() && It->first - Address < Length; ++It) {
    uint8_t& Byte = Out[It->first - Address];
    Byte = uint8_t((Byte & ~It->second) | (Noise(It->first, Reads + 1) & It->second));
  }
}

uint8_t FlashContents::At(uint32_t Address) const {
  uint8_t Byte;
  Peek(Address, &Byte, 1);
  return Byte;
}

void FlashContents::MakeUnstable(uint32_t Address, uint8_t WeakBits) {
  if (WeakBits == 0) return;
  WriteView(Address);
  Weak[Address] |= WeakBits;
}

void FlashContents::SettleProgrammed(uint32_t Address, const uint8_t* Data, uint32_t Length) {
  for (auto It = Weak.lower_bound(Address); It != Weak.end() && It->first - Address < Length;) {
    It->second &= Data[It->first - Address];
    It = It->second == 0 ? Weak.erase(It) : std::next(It);
  }
}

bool FlashContents::UnstableIn(uint32_t Address, uint32_t Length) const {
  auto It = Weak.lower_bound(Address);
  return It != Weak.end() && It->first - Address < Length;
}

void FlashContents::ForgetUnstable(uint32_t Address, uint32_t Length) {
  if (Weak.empty()) return;
  Weak.erase(Weak.lower_bound(Address), Weak.lower_bound(uint32_t(std::min<uint64_t>(uint64_t(Address) + Length, Bytes))));
}

void FlashContents::Read(uint32_t Address, uint8_t* Out, uint32_t Length) const {
  LastRead = {reinterpret_cast<uintptr_t>(Out), Address, Length};
  Sense(Address, Length);
  while (Length != 0) {
    uint32_t Run = std::min(Length, kSector - Address % kSector);
    Sector& S = Sectors[Address / kSector];
    // A whole sector shown from the pattern, read for the first time: made and copied out in one pass.
    if (S.View == nullptr && Run == kSector && !Filled[Address / kSector] && !PowerOnImage)
      S.View = SharedPatternSector(Address / kSector, Out);
    else
      std::memcpy(Out, RawView(Address), Run);
    Address += Run, Out += Run, Length -= Run;
  }
}

bool FlashContents::Matches(uint32_t Address, const uint8_t* Expected, uint32_t Length) const {
  Sense(Address, Length);
  while (Length != 0) {
    uint32_t Run = std::min(Length, kSector - Address % kSector);
    const uint8_t* View = RawView(Address);
    if (Expected == nullptr) {
      if (View != ErasedSector() + Address % kSector && !AllErased(View, Run)) return false;
    } else {
      if (std::memcmp(View, Expected, Run) != 0) return false;
      Expected += Run;
    }
    Address += Run, Length -= Run;
  }
  return true;
}

void FlashContents::Write(uint32_t Address, const uint8_t* Data, uint32_t Length, uint32_t StreamOffset) {
  ForgetUnstable(Address, Length);  // stored as they are: firm
  while (Length != 0) {
    uint32_t Run = std::min(Length, kSector - Address % kSector);
    if (Run == kSector) {  // a whole sector: nothing of the old one to keep
      Sector& S = Sectors[Address / kSector];
      if (!ShareCopiedSector(S, Data, StreamOffset)) {
        S.Own = NewSector();
        S.View = S.Own.get();
        std::memcpy(S.Own.get(), Data, Run);
      }
    } else {
      std::memcpy(WriteView(Address), Data, Run);
    }
    Address += Run, Data += Run, Length -= Run, StreamOffset += Run;
  }
}

std::vector<uint8_t> FlashContents::Image() const {
  std::vector<uint8_t> All(Bytes);
  Peek(0, All.data(), Bytes);
  return All;
}

size_t FlashContents::StoredSectors() const {
  return size_t(std::count_if(Sectors.begin(), Sectors.end(), [](const Sector& S) { return S.Own != nullptr; }));
}

}  // namespace sim
