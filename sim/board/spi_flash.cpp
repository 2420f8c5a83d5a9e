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
constexpr uint32_t kPageSize = 0x100;
constexpr uint8_t kStatusBusy = 1u << 0;
constexpr uint8_t kStatusWriteEnable = 1u << 1;
constexpr uint8_t kStatusBlockProtect = 0x1C;  // bits 4:2

// What a fresh part holds where the profile says nothing: a byte that depends on
// the address, so that any two regions differ and a misplaced copy shows.
uint8_t PatternByte(uint32_t Address, uint32_t Seed) {
  uint32_t X = Address * 2654435761u + Seed * 40503u + 0x9E37;
  X ^= X >> 15;
  X *= 0x2C1B3C6Du;
  X ^= X >> 12;
  return uint8_t(X);
}

// What a part holds at first power-on: the image or the address pattern, then the fills.
void PowerOnContents(const SpiFlashConfig& C, std::vector<uint8_t>& Bytes) {
  if (C.Image) {
    Bytes = *C.Image;
  } else {
    Bytes.resize(C.Size);
    for (uint32_t A = 0; A < Bytes.size(); ++A) Bytes[A] = PatternByte(A, 0);
  }
  for (const SpiFlashFill& F : C.Fill) {
    if (F.Byte)
      std::memset(Bytes.data() + F.At, *F.Byte, F.Size);
    else
      for (uint64_t A = F.At; A < F.At + F.Size; ++A) Bytes[A] = PatternByte(uint32_t(A), F.PatternSeed);
  }
}

}  // namespace

// ---- Part ------------------------------------------------------------------------------------

SpiFlashPart::SpiFlashPart(SpiFlashPersistent& State, uint32_t JedecId)
    : StuckBits(State.StuckBits), Nv(State), Bytes(State.Contents), Id(JedecId) {
  WriteCommands = Nv.WriteCommands;
  Status = uint8_t(Nv.Status & kStatusBlockProtect);
}

void SpiFlashPart::Persist() {
  Nv.WriteCommands = WriteCommands;
  Nv.Status = uint8_t(Status & kStatusBlockProtect);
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

bool SpiFlashPart::EraseSector(uint32_t Address, bool FromSmm) {
  bool Ok = TakeWriteLatch(false) && !(Status & kStatusBlockProtect) && Address < Size();
  CommandLog.push_back({SpiOpEraseSector, Address, 0, Ok, FromSmm});
  if (Ok) std::memset(Bytes.data() + (Address & ~(kSectorSize - 1)), 0xFF, kSectorSize);
  if (Ok) BusyPolls = ErasePolls;
  return Ok;
}

bool SpiFlashPart::Program(uint32_t Address, const uint8_t* Data, uint32_t Length, bool FromSmm) {
  // One page program: it wraps within its 256-byte page, as the part does.
  bool Ok = TakeWriteLatch(false) && !(Status & kStatusBlockProtect) && Address < Size() && Length <= kPageSize;
  CommandLog.push_back({SpiOpProgram, Address, Length, Ok, FromSmm});
  if (!Ok) return false;
  BusyPolls = ProgramPolls;
  uint32_t Page = Address & ~(kPageSize - 1);
  for (uint32_t I = 0; I < Length; ++I) {
    uint32_t A = Page + ((Address - Page + I) & (kPageSize - 1));
    uint8_t Keep = 0;
    for (auto& S : StuckBits)
      if (S.Address == A && (Data[I] & S.Mask) != S.Mask) {
        if (S.Failures == 0 || S.Seen < S.Failures) Keep |= S.Mask;
        ++S.Seen;
      }
    Bytes[A] &= uint8_t(Data[I] | Keep);
  }
  return true;
}

bool SpiFlashPart::WriteStatus(uint8_t Value, bool FromSmm) {
  bool Ok = TakeWriteLatch(true);
  CommandLog.push_back({SpiOpWriteStatus, 0, 1, Ok, FromSmm});
  if (Ok) Status = uint8_t((Status & kStatusWriteEnable) | (Value & kStatusBlockProtect));
  Persist();
  return Ok;
}

uint8_t SpiFlashPart::PollStatus() {
  if (BusyPolls != 0) --BusyPolls;
  return uint8_t(Status | (Busy() ? kStatusBusy : 0));
}

void SpiFlashPart::Read(uint32_t Address, uint8_t* Data, uint32_t Length) {
  for (uint32_t I = 0; I < Length; ++I) Data[I] = Bytes[(Address + I) % Size()];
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
  if (Nv.Contents.size() != Config.Size) {
    PowerOnContents(Config, Nv.Contents);
    Nv.PoweredOn = false;
  }
  if (!Nv.PoweredOn) {
    Nv.PoweredOn = true;
    Nv.Status = Config.Status;
    Nv.WriteCommands = 0;
    Nv.StuckBits.clear();
    for (const SpiStuckBitsConfig& S : Config.StuckBits) Nv.StuckBits.push_back({S.Address, S.Mask, S.Failures});
  }
  Part = std::make_unique<SpiFlashPart>(Nv, Config.JedecId);
  Part->PowerCutAfter = Config.PowerCutAfter;

  if (Config.BiosControl) B.PciWrite({0, 31, 0}, kBiosControlOffset, 1, *Config.BiosControl);
  std::copy(Config.ProtectedRanges.begin(), Config.ProtectedRanges.end(), ProtectedRange);
  LockedDown = Config.LockedDown;

  // The window below 4 GiB shows the part's top-aligned contents.
  uint64_t WindowBase = kFlashWindowTop - Config.Size;
  B.SetPhysicalMap([ this, WindowBase ](uint64_t Address) -> const volatile uint8_t* {
    if (Address < WindowBase || Address >= kFlashWindowTop) return nullptr;
    return Part->Data() + (Address - WindowBase);
  });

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
