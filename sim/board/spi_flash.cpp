// The SPI flash part, its memory-mapped window and the chipset's flash-protection
// registers. Contents, the status register and the write-command count live in
// the machine's persistent state, so they survive a reset into the next boot.
#include "sim/board/spi_flash.h"

#include <algorithm>
#include <cstring>

#include "sim/board/board.h"

namespace sim {

namespace {

constexpr uint32_t kSectorSize = 0x1000;
constexpr uint8_t kStatusBusy = 1u << 0;
constexpr uint8_t kStatusWriteEnable = 1u << 1;
constexpr uint8_t kStatusBlockProtect = 0x1C;  // bits 4:2

}  // namespace

// ---- Part ------------------------------------------------------------------------------------

uint32_t SpiFlashCommand::Stride() const {
  return Opcode == SpiOpEraseSector ? kSectorSize : Opcode == SpiOpProgram ? Length : 0;
}

SpiFlashPart::SpiFlashPart(SpiFlashPersistent& State, uint32_t JedecId)
    : StuckBits(State.StuckBits), Nv(State), Bytes(State.Contents), Id(JedecId) {
  WriteCommands = Nv.WriteCommands;
  Status = uint8_t(Nv.Status & kStatusBlockProtect);
}

void SpiFlashPart::Persist() {
  Nv.WriteCommands = WriteCommands;
  Nv.Status = uint8_t(Status & kStatusBlockProtect);
}

// A command that continues the last run (same kind and outcome, next address) extends it.
void SpiFlashPart::Record(const SpiFlashCommand& C) {
  if (!CommandLog.empty()) {
    SpiFlashCommand& Last = CommandLog.back();
    if (Last.Opcode == C.Opcode && Last.Length == C.Length && Last.Accepted == C.Accepted &&
        Last.FromSmm == C.FromSmm && !Last.Cut && !C.Cut && Last.AddressOf(Last.Count) == C.Address) {
      Last.Count += C.Count;
      return;
    }
  }
  CommandLog.push_back(C);
}

uint64_t SpiFlashPart::CommandCount() const {
  uint64_t N = 0;
  for (const SpiFlashCommand& C : CommandLog) N += C.Count;
  return N;
}

void SpiFlashPart::Prefix(uint8_t Opcode) {
  if (Busy()) return;
  if (Opcode == SpiOpWriteEnable) Status |= kStatusWriteEnable;
  if (Opcode == SpiOpEnableWriteStatus) StatusWriteLatch = true;
  if (Opcode == SpiOpWriteDisable) Status &= uint8_t(~kStatusWriteEnable), StatusWriteLatch = false;
}

bool SpiFlashPart::TakeWriteLatch(bool StatusWrite) {
  bool Enabled = !Busy() && ((Status & kStatusWriteEnable) || (StatusWrite && StatusWriteLatch));
  Status &= uint8_t(~kStatusWriteEnable);
  StatusWriteLatch = false;
  ++WriteCommands;
  Persist();
  return Enabled;
}

bool SpiFlashPart::CutReached(uint64_t Key, unsigned Salt) const {
  uint64_t X = CutInside->Seed ^ (Key * 0x9E3779B97F4A7C15ull) ^ (uint64_t(Salt) << 56);
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
  return (X ^ (X >> 31)) % 100 < CutInside->Progress;
}

// An erase raises a sector's cells towards 1 together. Cut off, Progress
// percent of the bytes got there; of the others, Progress percent got part of
// the way and sense either way (their bits that were 0), the rest never moved.
void SpiFlashPart::PartialErase(uint32_t Address) {
  const uint32_t Base = Address & ~(kSectorSize - 1);
  Bytes.NoiseSeed = CutInside->Seed;
  uint8_t* Cells = Bytes.WriteView(Base);
  for (uint32_t I = 0; I < kSectorSize; ++I) {
    if (CutReached(Base + I, 'E')) {
      uint8_t Erased = 0xFF;
      Bytes.Write(Base + I, &Erased, 1);
    } else if (CutReached(Base + I, 'U')) {
      Bytes.MakeUnstable(Base + I, uint8_t(~Cells[I]));
    }
  }
}

bool SpiFlashPart::EraseSector(uint32_t Address, bool FromSmm) {
  bool Ok = TakeWriteLatch(false) && !(Status & kStatusBlockProtect) && Address < Size();
  bool Cut = CutInsideNow();
  Record({SpiOpEraseSector, Address, 0, Ok, FromSmm, 1, Cut});
  if (!Ok) return false;
  if (Cut) {
    PartialErase(Address);
  } else {
    Bytes.EraseSector(Address);
    BusyPolls = ErasePolls;
  }
  return true;
}

std::vector<SpiStuckBits>::iterator SpiFlashPart::FirstStuckBitFrom(uint32_t Address) const {
  return std::lower_bound(StuckBits.begin(), StuckBits.end(), Address,
                          [](const SpiStuckBits& S, uint32_t A) { return S.Address < A; });
}

bool SpiFlashPart::StuckBitIn(uint32_t Address, uint32_t Length) const {
  auto It = FirstStuckBitFrom(Address);
  return It != StuckBits.end() && It->Address - Address < Length;
}

namespace {

// NOR programming of bytes within one sector: bits only clear.
void ClearBits(uint8_t* Cells, const uint8_t* Data, uint32_t Length) {
  uint32_t I = 0;
  for (; I + 8 <= Length; I += 8) {
    uint64_t Cell, Value;
    std::memcpy(&Cell, Cells + I, 8);
    std::memcpy(&Value, Data + I, 8);
    Cell &= Value;
    std::memcpy(Cells + I, &Cell, 8);
  }
  for (; I < Length; ++I) Cells[I] &= Data[I];
}

// Calls Each(Address, Length, Count) for each run of equal pieces that a
// stream of [Address, Address + Length) falls into: at most Chunk bytes each,
// never across a page.
template <class Fn>
void ForEachPieceRun(uint32_t Address, uint32_t Length, uint32_t Chunk, Fn&& Each) {
  for (uint32_t Off = 0; Off < Length;) {
    uint32_t At = Address + Off;
    uint32_t Piece = std::min({Chunk, Length - Off, kSpiPageSize - (At & (kSpiPageSize - 1))});
    uint32_t Count = 1;
    // From a chunk boundary on, whole chunks never cross a page when a chunk divides it.
    if (Piece == Chunk && kSpiPageSize % Chunk == 0 && At % Chunk == 0) Count = (Length - Off) / Chunk;
    Each(At, Piece, Count);
    Off += Piece * Count;
  }
}

}  // namespace

// Programs bytes of one page: NOR only clears bits, and a stuck bit keeps its
// 1. A weak bit that takes a 0 is a firm 0 from then on.
void SpiFlashPart::ProgramBytes(uint32_t Address, const uint8_t* Data, uint32_t Length) {
  uint8_t* Cells = Bytes.WriteView(Address);
  if (!StuckBitIn(Address, Length)) {
    ClearBits(Cells, Data, Length);
    return Bytes.SettleProgrammed(Address, Data, Length);
  }
  auto It = FirstStuckBitFrom(Address);
  for (uint32_t I = 0; I < Length; ++I) {
    uint8_t Keep = 0;
    for (; It != StuckBits.end() && It->Address == Address + I; ++It)
      if ((Data[I] & It->Mask) != It->Mask) {
        if (It->Failures == 0 || It->Seen < It->Failures) Keep |= It->Mask;
        ++It->Seen;
      }
    uint8_t Taken = uint8_t(Data[I] | Keep);
    Cells[I] &= Taken;
    Bytes.SettleProgrammed(Address + I, &Taken, 1);
  }
}

bool SpiFlashPart::Program(uint32_t Address, const uint8_t* Data, uint32_t Length, bool FromSmm) {
  // One page program: it wraps within its 256-byte page, as the part does.
  bool Ok = TakeWriteLatch(false) && !(Status & kStatusBlockProtect) && Address < Size() && Length <= kSpiPageSize;
  bool Cut = CutInsideNow();
  Record({SpiOpProgram, Address, Length, Ok, FromSmm, 1, Cut});
  if (!Ok) return false;
  BusyPolls = ProgramPolls;
  // Cut off, the program cleared only the bits it had got to: as a program of those alone.
  uint8_t Reached[kSpiPageSize];
  if (Cut) {
    for (uint32_t I = 0; I < Length; ++I) {
      uint8_t Bits = 0;
      for (unsigned B = 0; B < 8; ++B)
        if (CutReached(uint64_t(Address + I) * 8 + B, 'P')) Bits |= uint8_t(1u << B);
      Reached[I] = uint8_t(Data[I] | ~Bits);
    }
    Data = Reached;
  }
  uint32_t Page = Address & ~(kSpiPageSize - 1);
  uint32_t ToPageEnd = std::min(Length, Page + kSpiPageSize - Address);
  ProgramBytes(Address, Data, ToPageEnd);
  if (ToPageEnd < Length) ProgramBytes(Page, Data + ToPageEnd, Length - ToPageEnd);
  return true;
}

uint32_t SpiFlashPart::ProgramStream(uint32_t Address, const uint8_t* Data, uint32_t Length, uint32_t Chunk,
                                     bool FromSmm) {
  if (Busy() || (Status & kStatusBlockProtect) || Length == 0 || Chunk == 0 || Chunk > kSpiPageSize ||
      Address >= Size() || Length > Size() - Address || StuckBitIn(Address, Length) ||
      Bytes.UnstableIn(Address, Length))
    return 0;
  uint32_t Pieces = 0;
  ForEachPieceRun(Address, Length, Chunk, [&](uint32_t, uint32_t, uint32_t Count) { Pieces += Count; });
  if (PowerCutAfter > WriteCommands && PowerCutAfter - WriteCommands <= Pieces) return 0;
  if (CutInside && CutInside->Command > WriteCommands && CutInside->Command - WriteCommands <= Pieces) return 0;

  ForEachPieceRun(Address, Length, Chunk, [&](uint32_t At, uint32_t Piece, uint32_t Count) {
    Record({SpiOpProgram, At, Piece, true, FromSmm, Count});
  });
  for (uint32_t Off = 0; Off < Length;) {
    uint32_t Run = std::min(Length - Off, kSectorSize - (Address + Off) % kSectorSize);
    // A program of a whole erased sector leaves exactly its data there.
    if (Run == kSectorSize && Bytes.Matches(Address + Off, nullptr, kSectorSize))
      Bytes.Write(Address + Off, Data + Off, Run, Off);
    else
      ClearBits(Bytes.WriteView(Address + Off), Data + Off, Run);
    Off += Run;
  }
  Status &= uint8_t(~kStatusWriteEnable);
  StatusWriteLatch = false;
  WriteCommands += Pieces;
  Persist();
  return Pieces;
}

bool SpiFlashPart::WriteStatus(uint8_t Value, bool FromSmm) {
  bool Ok = TakeWriteLatch(true);
  bool Cut = CutInsideNow();
  Record({SpiOpWriteStatus, 0, 1, Ok, FromSmm, 1, Cut});
  uint8_t Protect = uint8_t(Value & kStatusBlockProtect);
  if (Ok && Cut) {
    // The non-volatile bits that had changed by the cut, and no others.
    uint8_t Changed = 0;
    for (unsigned B = 0; B < 8; ++B)
      if (CutReached(B, 'S')) Changed |= uint8_t(1u << B);
    Protect = uint8_t((Status & kStatusBlockProtect & ~Changed) | (Protect & Changed));
  }
  if (Ok) Status = uint8_t((Status & kStatusWriteEnable) | Protect);
  Persist();
  return Ok;
}

uint8_t SpiFlashPart::PollStatus() {
  if (BusyPolls != 0) --BusyPolls;
  return uint8_t(Status | (Busy() ? kStatusBusy : 0));
}

void SpiFlashPart::Read(uint32_t Address, uint8_t* Data, uint32_t Length) {
  // A read runs on past the part's end from its start.
  while (Length != 0) {
    Address %= Size();
    uint32_t Run = std::min(Length, Size() - Address);
    Bytes.Read(Address, Data, Run);
    Address += Run, Data += Run, Length -= Run;
  }
}

// ---- Chipset registers -----------------------------------------------------------------------

uint8_t SpiFlashBlock::BiosControl(Board& B) const { return uint8_t(B.PciRead({0, 31, 0}, kBiosControlOffset, 1)); }

bool SpiFlashBlock::WriteProtected(uint32_t Address, uint32_t Length) const {
  uint64_t End = uint64_t(Address) + (Length ? Length : 1);
  for (uint32_t R : ProtectedRange) {
    if (!(R >> 31)) continue;
    uint64_t Base = uint64_t(R & 0x1FFF) << 12;
    uint64_t Limit = (uint64_t((R >> 16) & 0x1FFF) << 12) | 0xFFF;
    if (Address <= Limit && End > Base) return true;
  }
  return false;
}

SpiFlashBlock* FindSpiFlash(Board& B) { return &B.Flash(); }

SpiFlashBlock::SpiFlashBlock(Board& B, const SpiFlashConfig& Config) {
  SpiFlashPersistent& Nv = B.Persistent().Flash;
  // A part of another size than the one that ran before is a new part.
  if (Nv.Contents.Size() != Config.Size) {
    Nv.Contents = FlashContents(Config);
    Nv.PoweredOn = false;
  }
  if (!Nv.PoweredOn) {
    Nv.PoweredOn = true;
    Nv.Status = Config.Status;
    Nv.WriteCommands = 0;
    Nv.StuckBits.clear();
    for (const SpiStuckBitsConfig& S : Config.StuckBits) Nv.StuckBits.push_back({S.Address, S.Mask, S.Failures});
    // By address, so that a program finds the bits of its range by lookup.
    std::stable_sort(Nv.StuckBits.begin(), Nv.StuckBits.end(),
                     [](const SpiStuckBits& A, const SpiStuckBits& B) { return A.Address < B.Address; });
  }
  Part = std::make_unique<SpiFlashPart>(Nv, Config.JedecId);
  Part->PowerCutAfter = Config.PowerCutAfter;
  Part->CutInside = Config.CutInside;

  if (Config.BiosControl) B.PciWrite({0, 31, 0}, kBiosControlOffset, 1, *Config.BiosControl);
  std::copy(Config.ProtectedRanges.begin(), Config.ProtectedRanges.end(), ProtectedRange);
  LockedDown = Config.LockedDown;

  // The window below 4 GiB shows the part's top-aligned contents.
  uint64_t WindowBase = kFlashWindowTop - Config.Size;
  Board::PhysicalWindow Window;
  Window.Base = WindowBase;
  Window.Size = Config.Size;
  Window.Pointer = [this](uint64_t Offset) { return Part->Contents().ReadView(uint32_t(Offset)); };
  Window.Read = [this](uint64_t Offset, uint8_t* Out, uint64_t Length) {
    Part->Contents().Read(uint32_t(Offset), Out, uint32_t(Length));
  };
  Window.Matches = [this](uint64_t Offset, const uint8_t* Expected, uint64_t Length) {
    return Part->Contents().Matches(uint32_t(Offset), Expected, uint32_t(Length));
  };
  B.SetPhysicalWindow(std::move(Window));

  B.AddMmioDevice(MmioDevice{"SPI protected ranges", kProtectedRangeBase, 20,
                             [this](Board&, uint64_t Address, unsigned Width) -> uint64_t {
                               uint64_t Dword = Address & ~3ull;
                               ++RangeReads[Dword];
                               uint32_t Value = ProtectedRange[(Dword - kProtectedRangeBase) / 4];
                               return (Value >> (8 * (Address & 3))) &
                                      (Width >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * Width)) - 1));
                             },
                             [this](Board&, uint64_t Address, unsigned Width, uint64_t Value) {
                               uint64_t Dword = Address & ~3ull;
                               ++RangeWrites[Dword];
                               if (LockedDown) return;  // frozen until the next reset
                               uint32_t& R = ProtectedRange[(Dword - kProtectedRangeBase) / 4];
                               unsigned Shift = unsigned(8 * (Address & 3));
                               uint64_t Mask = (Width >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * Width)) - 1)) << Shift;
                               R = uint32_t((R & ~Mask) | ((Value << Shift) & Mask));
                             }});
  B.AddMmioDevice(MmioDevice{"SPI flash status", kFlashStatusRegister, 4,
                             [this](Board&, uint64_t Address, unsigned Width) -> uint64_t {
                               uint32_t Value = LockedDown ? 0x8000u : 0;
                               return (Value >> (8 * (Address & 3))) &
                                      (Width >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * Width)) - 1));
                             },
                             [](Board&, uint64_t, unsigned, uint64_t) {}});
}

}  // namespace sim
