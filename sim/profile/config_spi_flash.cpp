// "flash": the SPI part, its contents at first power-on, the chipset's
// flash-protection registers and the faults the part can have.
#include <memory>

#include "sim/profile/config_parsers.h"

namespace sim {

namespace {

// A fill describes a range of the part; a profile lays out a handful of regions,
// so 4096 is far above any real layout (one per 16 KiB of the largest, 64 MiB,
// part) and keeps a runaway list from costing seconds and memory. Stuck bits
// share the bound.
constexpr size_t kMaxFlashFills = 4096;

// An image is exactly the part's size; a larger file is refused before it is read.
std::shared_ptr<const std::vector<uint8_t>> ReadImage(const ProfileReader& R, const Json& Value, uint32_t PartSize) {
  // The size goes to the reader as the limit, so an oversized file never gets as far as the
  // comparison below, which catches the short ones. There is no padding: an image one byte short
  // is refused like any other mismatch.
  std::string Name = R.String(Value, "flash.image", "expected a file name");
  auto Image = std::make_shared<std::vector<uint8_t>>(R.File(Name, "flash.image", PartSize));
  if (Image->size() != PartSize)
    R.Fail("flash.image", "the image has " + std::to_string(Image->size()) + " bytes, the part " +
                              std::to_string(PartSize));
  return Image;
}

// Turns the list into ranges that all lie within PartSize, in the order the profile gives them.
// Ranges that overlap are not refused or merged here. The index goes into Path so that an error
// names the exact entry, such as flash.fill[2].size.
std::vector<SpiFlashFill> ParseFill(const ProfileReader& R, const Json& Fill, uint32_t PartSize) {
  if (!Fill.is_array()) R.Fail("flash.fill", "expected a list of {\"at\", \"size\", \"byte\"|\"pattern\"}");
  if (Fill.size() > kMaxFlashFills) R.Fail("flash.fill", "more than " + std::to_string(kMaxFlashFills) + " entries");
  std::vector<SpiFlashFill> Fills;
  for (size_t I = 0; I < Fill.size(); ++I) {
    std::string Path = "flash.fill[" + std::to_string(I) + "]";
    const Json& F = Fill[I];
    R.Keys(F, Path, {"at", "size", "byte", "pattern"});
    if (!F.contains("at") || !F.contains("size")) R.Fail(Path, "needs \"at\" and \"size\"");
    SpiFlashFill Range{R.U64(F["at"], Path + ".at"), R.U64(F["size"], Path + ".size"), std::nullopt};
    // Testing At first keeps the unsigned subtraction from wrapping, and subtracting instead of
    // adding At and Size avoids a 64-bit overflow. With a part of 0x10000 bytes and At 0xF000, a
    // Size of 0x1000 fits and 0x1001 is refused. At equal to PartSize passes only with Size 0.
    if (Range.At > PartSize || Range.Size > PartSize - Range.At) R.Fail(Path, "beyond the end of the part");
    // The two tests are equal when both keys are present and when neither is, so one comparison
    // refuses both cases.
    if (F.contains("byte") == F.contains("pattern")) R.Fail(Path, "give either \"byte\" or \"pattern\"");
    if (F.contains("byte"))
      Range.Byte = R.U8(F["byte"], Path + ".byte", "a byte is 0 to 0xFF");
    else
      Range.PatternSeed = R.U32(F["pattern"], Path + ".pattern", "wider than 32 bits");
    Fills.push_back(Range);
  }
  return Fills;
}

// Each entry marks bits of one byte of the part. Several entries may name the same address; they
// are kept as separate entries.
std::vector<SpiStuckBitsConfig> ParseStuckBits(const ProfileReader& R, const Json& List, uint32_t PartSize) {
  if (!List.is_array()) R.Fail("flash.stuck_bits", "expected a list of {\"address\", \"mask\", \"failures\"}");
  if (List.size() > kMaxFlashFills)
    R.Fail("flash.stuck_bits", "more than " + std::to_string(kMaxFlashFills) + " entries");
  std::vector<SpiStuckBitsConfig> Bits;
  for (size_t I = 0; I < List.size(); ++I) {
    std::string Path = "flash.stuck_bits[" + std::to_string(I) + "]";
    const Json& S = List[I];
    R.Keys(S, Path, {"address", "mask", "failures"});
    if (!S.contains("address") || !S.contains("mask")) R.Fail(Path, "needs \"address\" and \"mask\"");
    uint32_t Address = R.U32(S["address"], Path + ".address", "wider than 32 bits");
    // Read at 64 bits so the range check sees the value as written. Narrowed first, 0x100 would
    // become 0 and 0x101 would pass as 1.
    uint64_t Mask = R.U64(S["mask"], Path + ".mask");
    if (Mask == 0 || Mask > 0xFF) R.Fail(Path + ".mask", "a mask of 1 to 8 bits in one byte");
    // Without "failures" the count is 0.
    unsigned Failures = S.contains("failures") ? R.Count(S["failures"], Path + ".failures") : 0;
    // Addresses start at 0, so in a part of 0x10000 bytes the last valid one is 0xFFFF.
    if (Address >= PartSize) R.Fail(Path + ".address", "beyond the end of the part");
    Bits.push_back({Address, uint8_t(Mask), Failures});
  }
  return Bits;
}

// Only "command" is required. "progress" and "seed" keep the defaults of PowerCutInside when the
// profile leaves them out.
SpiFlashConfig::PowerCutInside ParseCutInside(const ProfileReader& R, const Json& Cut) {
  const std::string Path = "flash.power_cut_inside";
  if (!Cut.is_object()) R.Fail(Path, "expected {\"command\", \"progress\", \"seed\"}");
  R.Keys(Cut, Path, {"command", "progress", "seed"});
  if (!Cut.contains("command")) R.Fail(Path, "needs \"command\"");
  SpiFlashConfig::PowerCutInside C;
  C.Command = R.U64(Cut["command"], Path + ".command");
  if (C.Command == 0) R.Fail(Path + ".command", "write commands count from 1");
  if (Cut.contains("progress")) {
    uint64_t Progress = R.U64(Cut["progress"], Path + ".progress");
    // At 100 the command would be done: that is power_cut_after.
    if (Progress > 99) R.Fail(Path + ".progress", "percent of the command done, 0 to 99");
    C.Progress = unsigned(Progress);
  }
  if (Cut.contains("seed")) C.Seed = R.U64(Cut["seed"], Path + ".seed");
  return C;
}

}  // namespace

// The size is settled first because the image, the fills and the stuck bits are all checked
// against C.Size. A key that is absent leaves the default of SpiFlashConfig in place.
SpiFlashConfig ParseSpiFlashConfig(const ProfileReader& R, const Json& Profile) {
  SpiFlashConfig C;
  // A profile without the block goes through the same steps with an empty object and so gets the
  // defaults.
  Json Flash = Profile.contains("flash") ? Profile["flash"] : Json::object();
  R.Keys(Flash, "flash",
         {"jedec_id", "size", "image", "fill", "status", "bios_control", "protected_ranges", "lockdown", "stuck_bits",
          "power_cut_after", "power_cut_inside"});
  // Kept at 64 bits until the range is checked: cut to 32 bits, 0x100010000 would turn into
  // 0x10000 and pass.
  uint64_t Size = Flash.contains("size") ? R.U64(Flash["size"], "flash.size") : C.Size;
  // A power of two shares no bit with the number below it: 0x20000 & 0x1FFFF is 0, while 0x30000 &
  // 0x2FFFF is 0x20000 and is refused.
  if (Size < 0x10000 || Size > 0x4000000 || (Size & (Size - 1)))
    R.Fail("flash.size", "a part size is a power of two from 64 KiB to 64 MiB");
  C.Size = uint32_t(Size);
  if (Flash.contains("jedec_id")) C.JedecId = R.U32(Flash["jedec_id"], "flash.jedec_id", "wider than 32 bits");
  if (C.JedecId > 0xFFFFFF) R.Fail("flash.jedec_id", "a JEDEC ID is three bytes");

  // An image and fills may be given together; both are stored here, and neither replaces the
  // other.
  if (Flash.contains("image")) C.Image = ReadImage(R, Flash["image"], C.Size);
  if (Flash.contains("fill")) C.Fill = ParseFill(R, Flash["fill"], C.Size);
  if (Flash.contains("status")) C.Status = R.U8(Flash["status"], "flash.status", "the status register is one byte");
  if (Flash.contains("bios_control"))
    C.BiosControl = R.U8(Flash["bios_control"], "flash.bios_control", "BIOS control is one byte");
  if (Flash.contains("protected_ranges")) {
    const Json& Ranges = Flash["protected_ranges"];
    // The bound also protects the indexing below. A shorter list sets the registers from PR0
    // upward and leaves the rest at their defaults.
    if (!Ranges.is_array() || Ranges.size() > C.ProtectedRanges.size())
      R.Fail("flash.protected_ranges", "expected up to five register values, PR0 to PR4");
    for (size_t I = 0; I < Ranges.size(); ++I)
      C.ProtectedRanges[I] =
          R.U32(Ranges[I], "flash.protected_ranges[" + std::to_string(I) + "]", "wider than 32 bits");
  }
  if (Flash.contains("lockdown")) C.LockedDown = R.Flag(Flash["lockdown"], "flash.lockdown");
  if (Flash.contains("stuck_bits")) C.StuckBits = ParseStuckBits(R, Flash["stuck_bits"], C.Size);
  if (Flash.contains("power_cut_after")) C.PowerCutAfter = R.U64(Flash["power_cut_after"], "flash.power_cut_after");
  if (Flash.contains("power_cut_inside")) {
    // This relies on power_cut_after having been read just above. Zero counts as not given, so an
    // explicit power_cut_after of 0 may stand beside power_cut_inside.
    if (C.PowerCutAfter != 0)
      R.Fail("flash.power_cut_inside", "the power fails once: give power_cut_after or power_cut_inside, not both");
    C.CutInside = ParseCutInside(R, Flash["power_cut_inside"]);
  }
  return C;
}

}  // namespace sim
