// Host bridge and LPC bridge registers the drivers rely on, the APM ports that
// raise a software SMI, and the plain MCHBAR registers.
#include "sim/board/blocks.h"
#include "sim/board/board.h"

namespace sim {

namespace {

constexpr uint16_t kApmControlPort = 0xB2;
constexpr uint16_t kApmDataPort = 0xB3;

// MCHBAR-relative registers that hold plain values (devices such as the PCU
// mailbox register themselves).
constexpr uint32_t kMchBarRegisters[] = {
    0x5418,          // package power control
    0x58E0, 0x58E4,  // DRAM power-limit source (64-bit)
    0x59A0, 0x59A4,  // package power-limit mirror (low, high)
};

}  // namespace

void AttachChipset(Board& B) {
  B.AddIoDevice(kApmDataPort, IoDevice{"APM data",
                                       [](Board& Bd, uint16_t, unsigned) -> uint32_t { return Bd.ApmData; },
                                       [](Board& Bd, uint16_t, unsigned, uint32_t V) { Bd.ApmData = uint8_t(V); }});
  B.AddIoDevice(kApmControlPort,
                IoDevice{"APM control", [](Board&, uint16_t, unsigned) -> uint32_t { return 0; },
                         [](Board& Bd, uint16_t, unsigned, uint32_t V) {
                           // The SMI is synchronous: handlers run before the port write returns.
                           auto Handlers = Bd.SoftwareSmiHandlers;
                           for (auto& H : Handlers) H(Bd, uint8_t(V), Bd.ApmData);
                         }});
  uint32_t MchBar = B.MchBar();
  if (MchBar != 0)
    for (uint32_t Offset : kMchBarRegisters)
      if (!B.MmioKnown(MchBar + Offset)) B.DefineMmio32(MchBar + Offset, 0);
}

}  // namespace sim
