// "pci" and "mmio": the power-on contents of configuration space and of the
// plain memory-mapped registers.
#include <cstdio>

#include "sim/profile/config_parsers.h"

namespace sim {

constexpr uint64_t kConfigSpaceSize = 4096;
// A chipset and its cards have a few dozen functions; the 65536 addresses the
// bus allows would never be listed.
constexpr size_t kPciFunctions = 4096;
// A profile sets the few chipset registers the drivers read; four pages of
// dword registers is far above that.
constexpr size_t kMaxMmioRegisters = 4096;

PciConfig ParsePciConfig(const ProfileReader& R, const Json& Profile) {
  PciConfig C;
  if (!Profile.contains("pci")) return C;
  const Json& Pci = Profile["pci"];
  if (!Pci.is_object()) R.Fail("pci", "expected an object of \"bus:dev.fn\" keys");
  R.AtMost(Pci, "pci", kPciFunctions, "functions");
  for (auto It = Pci.begin(); It != Pci.end(); ++It) {
    unsigned Bus, Dev, Fn;
    char Tail;
    if (std::sscanf(It.key().c_str(), "%u:%u.%u%c", &Bus, &Dev, &Fn, &Tail) != 3 || Bus > 255 || Dev > 31 || Fn > 7)
      R.Fail("pci." + It.key(), "expected \"bus:device.function\"");
    if (!It->is_object()) R.Fail("pci." + It.key(), "expected an object of register offsets");
    R.AtMost(*It, "pci." + It.key(), kConfigSpaceSize, "registers in a function");
    std::vector<PciRegisterValue>& Registers = C[PciAddress{uint8_t(Bus), uint8_t(Dev), uint8_t(Fn)}];
    for (auto Reg = It->begin(); Reg != It->end(); ++Reg) {
      std::string Path = "pci." + It.key() + "." + Reg.key();
      uint64_t Offset = R.KeyU64(Reg.key(), Path);
      uint64_t Value = R.U64(*Reg, Path);
      unsigned Width = Offset % 4 == 0 ? 4 : Offset % 2 == 0 ? 2 : 1;
      if (Offset > kConfigSpaceSize - Width) R.Fail(Path, "offset beyond the 4 KiB configuration space");
      if (Width < 4 && (Value >> (8 * Width)) != 0) R.Fail(Path, "value wider than the register at that offset");
      if (Value > 0xFFFFFFFFull) R.Fail(Path, "value wider than 32 bits");
      Registers.push_back({uint32_t(Offset), Width, uint32_t(Value)});
    }
  }
  return C;
}

MmioConfig ParseMmioConfig(const ProfileReader& R, const Json& Profile) {
  MmioConfig C;
  if (!Profile.contains("mmio")) return C;
  const Json& Mmio = Profile["mmio"];
  if (!Mmio.is_object()) R.Fail("mmio", "expected an object of addresses");
  R.AtMost(Mmio, "mmio", kMaxMmioRegisters, "registers");
  for (auto It = Mmio.begin(); It != Mmio.end(); ++It) {
    std::string Path = "mmio." + It.key();
    uint64_t Address = R.KeyU64(It.key(), Path);
    uint64_t Value = R.U64(*It, Path);
    if (Address % 4 != 0) R.Fail(Path, "registers are 32-bit and dword aligned");
    if (Value > 0xFFFFFFFFull) R.Fail(Path, "value wider than 32 bits");
    C[Address] = uint32_t(Value);
  }
  return C;
}

}  // namespace sim
