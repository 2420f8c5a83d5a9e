// The SPI flash part, its memory-mapped window and the chipset's flash-protection
// registers. Contents, the status register and the write-command count live in
// the board's persistent state, so they survive a reset into the next boot.
#include "sim/board/spi_flash.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "sim/board/board.h"

namespace sim {

namespace {

constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kPageSize = 0x100;
constexpr uint8_t kStatusBusy = 1u << 0;
constexpr uint8_t kStatusWriteEnable = 1u << 1;
constexpr uint8_t kStatusBlockProtect = 0x1C;  // bits 4:2
constexpr uint64_t kDefaultSize = 0x1000000;
constexpr uint32_t kDefaultJedecId = 0xEF4018;

const char* const kContentsBlob = "spi-flash";
const char* const kStateBlob = "spi-flash-state";  // write-command count (8 bytes), block-protect bits (1 byte)

// What a fresh part holds where the profile says nothing: a byte that depends on
// the address, so that any two regions differ and a misplaced copy shows.
uint8_t PatternByte(uint32_t Address, uint32_t Seed) {
  uint32_t X = Address * 2654435761u + Seed * 40503u + 0x9E37;
  X ^= X >> 15;
  X *= 0x2C1B3C6Du;
  X ^= X >> 12;
  return uint8_t(X);
}

struct FlashHolder {
  std::unique_ptr<SpiFlashPart> Part;
  SpiFlashBlock Block;
};

std::map<const Board*, std::weak_ptr<FlashHolder>>& Registry() {
  static std::map<const Board*, std::weak_ptr<FlashHolder>> Boards;
  return Boards;
}

uint32_t Number32(const Profile& P, const Json& V, const std::string& Path) {
  uint64_t N = ProfileNumber(P, V, Path);
  if (N > 0xFFFFFFFFull) ThrowProfileError(P, Path, "wider than 32 bits");
  return uint32_t(N);
}

void FillContents(const Profile& P, const Json& Flash, std::vector<uint8_t>& Bytes) {
  for (uint32_t A = 0; A < Bytes.size(); ++A) Bytes[A] = PatternByte(A, 0);
  if (Flash.contains("image")) {
    if (!Flash["image"].is_string()) ThrowProfileError(P, "flash.image", "expected a file name");
    std::string Name = Flash["image"].get<std::string>();
    std::ifstream In(Name, std::ios::binary);
    if (!In) ThrowProfileError(P, "flash.image", "cannot read \"" + Name + "\"");
    std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (Image.size() != Bytes.size())
      ThrowProfileError(P, "flash.image", "the image has " + std::to_string(Image.size()) + " bytes, the part " +
                                              std::to_string(Bytes.size()));
    Bytes = Image;
  }
  if (!Flash.contains("fill")) return;
  const Json& Fill = Flash["fill"];
  if (!Fill.is_array()) ThrowProfileError(P, "flash.fill", "expected a list of {\"at\", \"size\", \"byte\"|\"pattern\"}");
  for (size_t I = 0; I < Fill.size(); ++I) {
    std::string Path = "flash.fill[" + std::to_string(I) + "]";
    CheckKeys(P, Fill[I], Path, {"at", "size", "byte", "pattern"});
    if (!Fill[I].contains("at") || !Fill[I].contains("size")) ThrowProfileError(P, Path, "needs \"at\" and \"size\"");
    uint64_t At = ProfileNumber(P, Fill[I]["at"], Path + ".at");
    uint64_t Size = ProfileNumber(P, Fill[I]["size"], Path + ".size");
    if (At + Size > Bytes.size()) ThrowProfileError(P, Path, "beyond the end of the part");
    if (Fill[I].contains("byte") == Fill[I].contains("pattern"))
      ThrowProfileError(P, Path, "give either \"byte\" or \"pattern\"");
    if (Fill[I].contains("byte")) {
      uint64_t Byte = ProfileNumber(P, Fill[I]["byte"], Path + ".byte");
      if (Byte > 0xFF) ThrowProfileError(P, Path + ".byte", "a byte is 0 to 0xFF");
      std::memset(Bytes.data() + At, int(Byte), Size);
    } else {
      uint32_t Seed = Number32(P, Fill[I]["pattern"], Path + ".pattern");
      for (uint64_t A = At; A < At + Size; ++A) Bytes[A] = PatternByte(uint32_t(A), Seed);
    }
  }
}

}  // namespace

// ---- Part ------------------------------------------------------------------------------------

SpiFlashPart::SpiFlashPart(std::vector<uint8_t>& Contents, std::vector<uint8_t>& NvState, uint32_t JedecId)
    : Bytes(Contents), Nv(NvState), Id(JedecId) {
  std::memcpy(&WriteCommands, Nv.data(), 8);
  Status = uint8_t(Nv[8] & kStatusBlockProtect);
}

void SpiFlashPart::Persist() {
  std::memcpy(Nv.data(), &WriteCommands, 8);
  Nv[8] = uint8_t(Status & kStatusBlockProtect);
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

SpiFlashBlock* FindSpiFlash(Board& B) {
  auto It = Registry().find(&B);
  if (It == Registry().end()) return nullptr;
  auto Holder = It->second.lock();
  return Holder ? &Holder->Block : nullptr;
}

void AttachSpiFlash(Board& B) {
  const Profile& P = B.BoardProfile();
  Json Flash = P.Data.contains("flash") ? P.Data["flash"] : Json::object();
  CheckKeys(P, Flash, "flash",
            {"jedec_id", "size", "image", "fill", "status", "bios_control", "protected_ranges", "lockdown",
             "stuck_bits", "power_cut_after"});
  uint64_t Size = Flash.contains("size") ? ProfileNumber(P, Flash["size"], "flash.size") : kDefaultSize;
  if (Size < 0x10000 || Size > 0x4000000 || (Size & (Size - 1)))
    ThrowProfileError(P, "flash.size", "a part size is a power of two from 64 KiB to 64 MiB");
  uint32_t Id = Flash.contains("jedec_id") ? Number32(P, Flash["jedec_id"], "flash.jedec_id") : kDefaultJedecId;
  if (Id > 0xFFFFFF) ThrowProfileError(P, "flash.jedec_id", "a JEDEC ID is three bytes");

  auto& Blobs = B.Persistent().Blobs;
  bool Fresh = !Blobs.count(kContentsBlob) || Blobs[kContentsBlob].size() != Size;
  std::vector<uint8_t>& Contents = Blobs[kContentsBlob];
  if (Fresh) {
    Contents.assign(Size, 0xFF);
    FillContents(P, Flash, Contents);
  }
  std::vector<uint8_t>& State = Blobs[kStateBlob];
  if (State.size() != 9) {
    State.assign(9, 0);
    if (Flash.contains("status")) {
      uint64_t Status = ProfileNumber(P, Flash["status"], "flash.status");
      if (Status > 0xFF) ThrowProfileError(P, "flash.status", "the status register is one byte");
      State[8] = uint8_t(Status);
    }
  }

  auto Holder = std::make_shared<FlashHolder>();
  Holder->Part = std::make_unique<SpiFlashPart>(Contents, State, Id);
  SpiFlashPart& Part = *Holder->Part;
  Holder->Block.Part = &Part;
  SpiFlashBlock& Block = Holder->Block;

  if (Flash.contains("bios_control")) {
    uint64_t Control = ProfileNumber(P, Flash["bios_control"], "flash.bios_control");
    if (Control > 0xFF) ThrowProfileError(P, "flash.bios_control", "BIOS control is one byte");
    B.PciWrite({0, 31, 0}, kBiosControlOffset, 1, uint32_t(Control));
  }
  if (Flash.contains("protected_ranges")) {
    const Json& Ranges = Flash["protected_ranges"];
    if (!Ranges.is_array() || Ranges.size() > 5)
      ThrowProfileError(P, "flash.protected_ranges", "expected up to five register values, PR0 to PR4");
    for (size_t I = 0; I < Ranges.size(); ++I)
      Block.ProtectedRange[I] = Number32(P, Ranges[I], "flash.protected_ranges[" + std::to_string(I) + "]");
  }
  if (Flash.contains("lockdown")) {
    const Json& L = Flash["lockdown"];
    Block.LockedDown = L.is_boolean() ? L.get<bool>() : ProfileNumber(P, L, "flash.lockdown") != 0;
  }
  if (Flash.contains("stuck_bits")) {
    const Json& List = Flash["stuck_bits"];
    if (!List.is_array()) ThrowProfileError(P, "flash.stuck_bits", "expected a list of {\"address\", \"mask\", \"failures\"}");
    for (size_t I = 0; I < List.size(); ++I) {
      std::string Path = "flash.stuck_bits[" + std::to_string(I) + "]";
      CheckKeys(P, List[I], Path, {"address", "mask", "failures"});
      if (!List[I].contains("address") || !List[I].contains("mask")) ThrowProfileError(P, Path, "needs \"address\" and \"mask\"");
      SpiStuckBits S{};
      S.Address = Number32(P, List[I]["address"], Path + ".address");
      uint64_t Mask = ProfileNumber(P, List[I]["mask"], Path + ".mask");
      if (Mask == 0 || Mask > 0xFF) ThrowProfileError(P, Path + ".mask", "a mask of 1 to 8 bits in one byte");
      S.Mask = uint8_t(Mask);
      S.Failures = List[I].contains("failures") ? unsigned(ProfileNumber(P, List[I]["failures"], Path + ".failures")) : 0;
      if (S.Address >= Size) ThrowProfileError(P, Path + ".address", "beyond the end of the part");
      Part.StuckBits.push_back(S);
    }
  }
  if (Flash.contains("power_cut_after"))
    Part.PowerCutAfter = ProfileNumber(P, Flash["power_cut_after"], "flash.power_cut_after");

  // The window below 4 GiB shows the part's top-aligned contents.
  uint64_t WindowBase = kFlashWindowTop - Size;
  B.SetPhysicalMap([Holder, WindowBase](uint64_t Address) -> const volatile uint8_t* {
    if (Address < WindowBase || Address >= kFlashWindowTop) return nullptr;
    return Holder->Part->Data() + (Address - WindowBase);
  });

  B.AddMmioDevice(MmioDevice{
      "SPI protected ranges", kProtectedRangeBase, 20,
      [&Block](Board&, uint64_t Address, unsigned Width) -> uint64_t {
        uint64_t Dword = Address & ~3ull;
        ++Block.RangeReads[Dword];
        uint32_t Value = Block.ProtectedRange[(Dword - kProtectedRangeBase) / 4];
        return (Value >> (8 * (Address & 3))) & (Width >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * Width)) - 1));
      },
      [&Block](Board&, uint64_t Address, unsigned Width, uint64_t Value) {
        uint64_t Dword = Address & ~3ull;
        ++Block.RangeWrites[Dword];
        if (Block.LockedDown) return;  // frozen until the next reset
        uint32_t& R = Block.ProtectedRange[(Dword - kProtectedRangeBase) / 4];
        unsigned Shift = unsigned(8 * (Address & 3));
        uint64_t Mask = (Width >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * Width)) - 1)) << Shift;
        R = uint32_t((R & ~Mask) | ((Value << Shift) & Mask));
      }});
  B.AddMmioDevice(MmioDevice{
      "SPI flash status", kFlashStatusRegister, 4,
      [&Block](Board&, uint64_t Address, unsigned Width) -> uint64_t {
        uint32_t Value = Block.LockedDown ? 0x8000u : 0;
        return (Value >> (8 * (Address & 3))) & (Width >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * Width)) - 1));
      },
      [](Board&, uint64_t, unsigned, uint64_t) {}});

  Registry()[&B] = Holder;
}

}  // namespace sim
