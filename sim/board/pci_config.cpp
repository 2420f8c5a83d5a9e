// PCI configuration space: 4 KiB per present function. An absent function
// reads all ones; a write to it is a fault.
#include "sim/board/board.h"

namespace sim {

uint32_t Board::PciRead(PciAddress Where, uint32_t Offset, unsigned Width) const {
  auto It = Pci.find(Where);
  if (It == Pci.end()) return Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;  // no device answers
  uint32_t Value = 0;
  for (unsigned I = 0; I < Width; ++I)
    if (Offset + I < 4096) Value |= uint32_t(It->second[Offset + I]) << (8 * I);
  return Value;
}

void Board::PciWrite(PciAddress Where, uint32_t Offset, unsigned Width, uint32_t Value) {
  auto It = Pci.find(Where);
  if (It == Pci.end()) {
    Fault("PCI configuration write to absent function " + std::to_string(Where.Bus) + ":" +
          std::to_string(Where.Device) + "." + std::to_string(Where.Function));
    return;
  }
  for (unsigned I = 0; I < Width; ++I)
    if (Offset + I < 4096) It->second[Offset + I] = uint8_t(Value >> (8 * I));
}

}  // namespace sim
