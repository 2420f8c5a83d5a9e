/*
 * Decodes the port and memory accesses that belong to the chipset and turns configuration
 * accesses, by port or by ECAM window, into the board's PCI reads and writes. The decoder bases
 * are read from configuration space on each access, so reprogramming a base register moves its
 * decoder at once. An access that matches nothing returns an empty optional or false, which tells
 * the caller to try elsewhere. Timer reads also move the board's virtual clock.
 */
#include "sim/board/chipset.h"

#include "sim/board/board.h"

namespace sim {

namespace {

constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;  // to 0xCFF
constexpr uint32_t kConfigEnable = 0x80000000u;
constexpr uint16_t kApmControlPort = 0xB2;
constexpr uint16_t kApmDataPort = 0xB3;
constexpr uint16_t kPmTimerOffset = 8;  // from the ACPI base
constexpr uint64_t kPmTimerHz = 3579545;

constexpr uint32_t kMchBarEnable = 1u << 0;
// Used by the undecoded-range test.
constexpr uint64_t kMchBarSize = 0x8000;  // 32 KiB of registers

// PCIEXBAR decodes 64 buses of 1 MiB each (its base is 64 MiB aligned), so the
// window ends below MCHBAR and the other chipset registers.
constexpr uint64_t kEcamSize = 0x4000000;

// MCHBAR-relative registers that hold plain values (devices such as the PCU
// mailbox register themselves).
constexpr uint32_t kMchBarRegisters[] = {
    0x5418,          // package power control
    0x58E0, 0x58E4,  // DRAM power-limit source (64-bit)
    0x59A0, 0x59A4,  // package power-limit mirror (low, high)
};

// One 4 KiB page per function, eight functions per device, 32 devices per bus. Offset 0xFA040
// gives bus 0, device 31, function 2; the low 12 bits, 0x040, are the register.
PciAddress EcamFunction(uint64_t Offset) {
  return {uint8_t(Offset >> 20), uint8_t((Offset >> 15) & 0x1F), uint8_t((Offset >> 12) & 7)};
}

// The cast to eight bits drops the enable bit from the bus number. 0x8000F840 gives bus 0, device
// 31, function 0; the caller takes register 0x40 from the low byte.
PciAddress PortFunction(uint32_t ConfigAddress) {
  return {uint8_t(ConfigAddress >> 16), uint8_t((ConfigAddress >> 11) & 0x1F), uint8_t((ConfigAddress >> 8) & 7)};
}

}  // namespace

// Configuration space must be filled before this runs, since MCHBAR is read from it. With MCHBAR
// disabled no registers are defined, and one that is already known keeps its value.
Chipset::Chipset(Board& B) : Brd(B) {
  uint32_t Bar = MchBar();
  if (Bar != 0)
    for (uint32_t Offset : kMchBarRegisters)
      if (!B.MmioKnown(Bar + Offset)) B.DefineMmio32(Bar + Offset, 0);
}

// The mask keeps the 64 MiB aligned base and drops the low control bits: 0xE0000001 gives
// 0xE0000000.
uint32_t Chipset::PciExBase() const { return Brd.PciRead({0, 0, 0}, 0x60, 4) & 0xFC000000u; }
// 0xFED10001 gives 0xFED10000, but 0xFED10000, with the enable bit clear, gives 0.
uint32_t Chipset::MchBar() const {
  uint32_t Register = Brd.PciRead({0, 0, 0}, 0x48, 4);
  return (Register & kMchBarEnable) != 0 ? Register & ~kMchBarEnable : 0;
}

bool Chipset::InUndecodedMchBar(uint64_t Address, unsigned Width) const {
  uint32_t Register = Brd.PciRead({0, 0, 0}, 0x48, 4);
  uint64_t Base = Register & ~kMchBarEnable;
  if ((Register & kMchBarEnable) != 0 || Base == 0) return false;
  // An overlap test, so an access that only straddles either edge of the range counts too.
  return Address + Width > Base && Address < Base + kMchBarSize;
}
uint16_t Chipset::AcpiIoBase() const { return uint16_t(Brd.PciRead({0, 31, 0}, 0x40, 2) & 0xFFFC); }

uint32_t Chipset::PmTimerValue() const {
  // The product needs 128 bits: in 64 it would overflow after about 86 minutes of virtual time.
  // 1000 ns gives 3 ticks, and the 24-bit result wraps about every 4.7 seconds.
  unsigned __int128 Ticks = (unsigned __int128)Brd.NowNs() * kPmTimerHz / 1000000000u;
  return uint32_t(Ticks) & 0xFFFFFF;
}

std::optional<uint32_t> Chipset::ReadPort(uint16_t Port, unsigned Width) {
  if (Port == kConfigAddressPort && Width == 4) return PciConfigAddress;
  // The whole access must fit in the four data ports; two bytes at 0xCFF match nothing here.
  if (Port >= kConfigDataPort && Port + Width <= kConfigDataPort + 4) {
    // All ones in the access width, 0xFF for one byte, as for a device that doesn't answer.
    if (!(PciConfigAddress & kConfigEnable)) return ~0u >> (32 - 8 * Width);
    // The port's distance from 0xCFC selects the byte: register 0x40 read through 0xCFE reaches
    // 0x42.
    return Brd.PciRead(PortFunction(PciConfigAddress), (PciConfigAddress & 0xFC) + (Port - kConfigDataPort), Width);
  }
  uint16_t Acpi = AcpiIoBase();
  if (Acpi != 0 && Port == Acpi + kPmTimerOffset && Width == 4) {
    // The value is taken before the clock moves. Advancing it afterwards is what lets a loop that
    // polls the timer see time pass and end.
    uint32_t Value = PmTimerValue();
    ++PmTimerReads;
    Brd.AdvanceNs(PmTimerReadCostNs);
    return Value;
  }
  if (Acpi == 0 && Port == kPmTimerOffset && Width == 4) {
    // Recorded once: a stall reads it over and over. The read takes its time like any port read.
    if (AbsentPmTimerReads++ == 0)
      Brd.Fault("in32 from port 0x8 where the PM timer would be: the ACPI base (0:31.0 register 0x40) is 0");
    Brd.AdvanceNs(PmTimerReadCostNs);
    return ~0u;
  }
  if (Port == kApmDataPort) return ApmData;
  if (Port == kApmControlPort) return 0;
  return std::nullopt;
}

bool Chipset::WritePort(uint16_t Port, unsigned Width, uint32_t Value) {
  if (Port == kConfigAddressPort && Width == 4) {
    PciConfigAddress = Value;
    return true;
  }
  if (Port >= kConfigDataPort && Port + Width <= kConfigDataPort + 4) {
    // With the enable bit clear the write is dropped but still claimed.
    if (PciConfigAddress & kConfigEnable)
      Brd.PciWrite(PortFunction(PciConfigAddress), (PciConfigAddress & 0xFC) + (Port - kConfigDataPort), Width, Value);
    return true;
  }
  if (Port == kApmDataPort) {
    ApmData = uint8_t(Value);
    return true;
  }
  if (Port == kApmControlPort) {
    // The SMI is synchronous: handlers run before the port write returns.
    auto Handlers = SoftwareSmiHandlers;
    // Runs over a copy, so a handler may change the registered list without upsetting this loop.
    // The data byte is the last one written to 0xB3, so a caller must write it before the command.
    for (auto& H : Handlers) H(Brd, uint8_t(Value), ApmData);
    return true;
  }
  return false;
}

std::optional<uint64_t> Chipset::ReadEcam(uint64_t Address, unsigned Width) {
  uint32_t Base = PciExBase();
  if (Base == 0 || Address < Base || Address >= Base + kEcamSize) return std::nullopt;
  uint64_t Offset = Address - Base;
  PciAddress Where = EcamFunction(Offset);
  uint32_t Reg = uint32_t(Offset & 0xFFF);
  // PCI reads return at most 32 bits, so eight bytes are joined from two dwords, the lower address
  // in the low half.
  if (Width == 8) return Brd.PciRead(Where, Reg, 4) | (uint64_t(Brd.PciRead(Where, Reg + 4, 4)) << 32);
  return Brd.PciRead(Where, Reg, Width);
}

bool Chipset::WriteEcam(uint64_t Address, unsigned Width, uint64_t Value) {
  uint32_t Base = PciExBase();
  if (Base == 0 || Address < Base || Address >= Base + kEcamSize) return false;
  uint64_t Offset = Address - Base;
  PciAddress Where = EcamFunction(Offset);
  uint32_t Reg = uint32_t(Offset & 0xFFF);
  // Split the same way as the read, low dword first.
  if (Width == 8) {
    Brd.PciWrite(Where, Reg, 4, uint32_t(Value));
    Brd.PciWrite(Where, Reg + 4, 4, uint32_t(Value >> 32));
  } else {
    Brd.PciWrite(Where, Reg, Width, uint32_t(Value));
  }
  return true;
}

}  // namespace sim
