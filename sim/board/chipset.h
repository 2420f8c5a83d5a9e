// The chipset: PCI configuration through ports 0xCF8/0xCFC and through the
// ECAM window at PCIEXBAR, the ACPI PM timer on the board's virtual clock, the
// APM ports that raise a software SMI, and the plain MCHBAR registers. The
// board routes port and memory accesses here before its other devices.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sim {

class Board;

class Chipset {
 public:
  explicit Chipset(Board& B);

  // Where the host bridge and LPC bridge registers place the other decoders.
  uint32_t PciExBase() const;   // PCIEXBAR bits 31:26 as programmed in 0:0.0 register 0x60
  uint32_t MchBar() const;      // MCHBAR (0:0.0 register 0x48) with bit 0 cleared; 0 while bit 0 is clear
  uint16_t AcpiIoBase() const;  // ACPI base (0:31.0 register 0x40), bits 15:2

  // The ports and the window the chipset decodes; nothing (false) for any other.
  std::optional<uint32_t> ReadPort(uint16_t Port, unsigned Width);
  bool WritePort(uint16_t Port, unsigned Width, uint32_t Value);
  std::optional<uint64_t> ReadEcam(uint64_t Address, unsigned Width);
  bool WriteEcam(uint64_t Address, unsigned Width, uint64_t Value);
  // An MCHBAR base programmed without its enable bit (register 0x48 bit 0)
  // decodes nothing: the range reads all ones and drops writes. True when the
  // access falls there.
  bool InUndecodedMchBar(uint64_t Address, unsigned Width) const;

  // ---- ACPI PM timer -------------------------------------------------------------
  uint32_t PmTimerValue() const;  // 24-bit, 3.579545 MHz
  // Each PM timer read advances the clock by this much (a port access takes time).
  uint64_t PmTimerReadCostNs = 1000;
  uint64_t PmTimerReads = 0;
  // Reads of port 0x8, where the timer lies when the ACPI base reads 0: no timer answers there.
  uint64_t AbsentPmTimerReads = 0;

  // Software SMI (APM control port 0xB2, data port 0xB3): the SMM model hooks in here.
  std::vector<std::function<void(Board&, uint8_t Command, uint8_t Data)>> SoftwareSmiHandlers;

 private:
  Board& Brd;
  uint32_t PciConfigAddress = 0;  // the last dword written to 0xCF8
  uint8_t ApmData = 0;
};

}  // namespace sim
