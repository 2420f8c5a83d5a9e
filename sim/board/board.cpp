/*
 * Builds a simulated board from its configuration and keeps the pointer to the active one.
 * Construction goes from the inside out: MSR definitions, processor values, PCI configuration
 * space, then the hardware blocks, which may look up what the earlier steps stored. Problems met
 * while running are collected as fault text rather than thrown.
 */
#include "sim/board/board.h"

#include <cstdio>

#include "sim/board/chipset.h"
#include "sim/board/cmos.h"
#include "sim/board/msr_catalog.h"
#include "sim/board/pcu_mailbox.h"
#include "sim/profile/profile.h"
#include "sim/board/spi_flash.h"

namespace sim {

// Not an owning pointer: whoever sets it keeps the board alive, and the destructor clears it.
static Board* gActiveBoard = nullptr;
Board* ActiveBoard() { return gActiveBoard; }
void SetActiveBoard(Board* B) { gActiveBoard = B; }

// The longest result, 0x and 16 digits with the terminator, takes 19 of the 24 bytes.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

Board::Board(const Profile& P, std::shared_ptr<PersistentState> PersistIn)
    : Board(ParseBoardConfig(P), std::move(PersistIn)) {}

// Members initialize in declaration order, so Cfg must stay declared before Threads and PerCore,
// which read it. Without a saved state the board starts with a fresh one, as at first power-on.
Board::Board(BoardConfig Config, std::shared_ptr<PersistentState> PersistIn)
    : Cfg(std::move(Config)),
      Persist(PersistIn ? std::move(PersistIn) : std::make_shared<PersistentState>()),
      Threads(Cfg.Cpu.Threads),
      PerCore(Cfg.Cpu.ThreadsPerCore) {
  Written.resize(Threads);
  // Host bridge and LPC bridge always exist; the profile fills their registers.
  Pci[{0, 0, 0}].fill(0);
  Pci[{0, 31, 0}].fill(0);

  DefineKnownMsrs(*this);
  ApplyCpuConfig();
  ApplyPciConfig();
  // The chipset places its registers by what configuration space says (MCHBAR);
  // the profile's plain registers then take their power-on values.
  Chip = std::make_unique<Chipset>(*this);
  // Assignment replaces the zero the chipset gave a register, so a profile value wins.
  for (const auto& [Address, Value] : Cfg.Mmio) Mmio[Address] = Value;
  Pcu = std::make_unique<PcuMailbox>(*this, Cfg.PcuMailbox);
  SpiFlash = std::make_unique<SpiFlashBlock>(*this, Cfg.Flash);
  CmosBank = std::make_unique<ExtendedCmosBlock>(*this, Cfg.Cmos);
}

Board::~Board() {
  if (gActiveBoard == this) gActiveBoard = nullptr;
}

void Board::ApplyCpuConfig() {
  for (const CpuidEntry& E : Cfg.Cpu.Cpuid) SetCpuid(E.Leaf, E.Subleaf, E.Value);
  // The common value goes to every thread first, so the per-thread values below can override it.
  for (const MsrValue& M : Cfg.Cpu.Msrs)
    for (unsigned T = 0; T < Threads; ++T) PokeMsr(T, M.Index, M.Value);
  for (const ThreadMsrValues& Thread : Cfg.Cpu.ThreadMsrs)
    for (const MsrValue& M : Thread.Msrs) PokeMsr(Thread.Thread, M.Index, M.Value);
}

void Board::ApplyPciConfig() {
  for (const auto& [Where, Registers] : Cfg.Pci) {
    auto& Space = Pci[Where];  // a function the profile lists is present, from all zeros
    // Stores the value little-endian: 0x1234 with width 2 at offset 0x40 puts 0x34 at 0x40 and
    // 0x12 at 0x41.
    for (const PciRegisterValue& R : Registers)
      for (unsigned I = 0; I < R.Width; ++I) Space[R.Offset + I] = uint8_t(R.Value >> (8 * I));
  }
}

void Board::SetCurrentThread(unsigned Thread) {
  // A bad number is logged and the current thread stays as it was.
  if (Thread >= Threads) {
    Fault("switch to thread " + std::to_string(Thread) + " beyond the " + std::to_string(Threads) + " threads");
    return;
  }
  Current = Thread;
}

// Needs Chip, so it can't be called until the constructor has built the chipset.
uint32_t Board::MchBar() const { return Chip->MchBar(); }

void Board::Fault(const std::string& What) { FaultLog.push_back(What); }

}  // namespace sim
