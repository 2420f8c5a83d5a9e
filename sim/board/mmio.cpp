// Memory-mapped accesses: the blocks' devices first, then the chipset's ECAM
// window, then the plain 32-bit registers; anything else is a fault, and so is
// an access to an MCHBAR range that is not enabled (it reads all ones).
#include <algorithm>

#include "sim/board/board.h"
#include "sim/board/chipset.h"

namespace sim {

// Keeps plain registers in a map from 4-byte-aligned addresses to 32-bit values and builds wider,
// narrower or unaligned accesses from their bytes. ReadMmio and WriteMmio pick the target and
// check that it exists, then leave plain registers to PeekMmio and PokeMmio, which raise no fault
// and bypass devices. Physical memory takes a separate path, through the callbacks of one window.
void Board::DefineMmio32(uint64_t Address, uint32_t Value) { Mmio[Address & ~3ull] = Value; }

bool Board::MmioKnown(uint64_t Address) const { return Mmio.count(Address & ~3ull) != 0; }

void Board::AddMmioDevice(MmioDevice Device) { MmioDevices.push_back(std::move(Device)); }

uint64_t Board::PeekMmio(uint64_t Address, unsigned Width) const {
  uint64_t Value = 0;
  for (unsigned I = 0; I < Width; ++I) {
    auto It = Mmio.find((Address + I) & ~3ull);
    // Bytes are gathered in little-endian order and an undefined dword contributes 0. A 2-byte
    // read at 0x1003 takes bits 31:24 of dword 0x1000 as its low byte and bits 7:0 of dword 0x1004
    // as its high byte.
    if (It != Mmio.end()) Value |= uint64_t((It->second >> (8 * ((Address + I) & 3))) & 0xFF) << (8 * I);
  }
  return Value;
}

void Board::PokeMmio(uint64_t Address, unsigned Width, uint64_t Value) {
  for (unsigned I = 0; I < Width; ++I) {
    uint64_t Dword = (Address + I) & ~3ull;
    unsigned Shift = unsigned(8 * ((Address + I) & 3));
    // Indexing the map creates a missing register as 0, so a poke also makes its address known to
    // later driver accesses.
    uint32_t& R = Mmio[Dword];
    R = (R & ~(0xFFu << Shift)) | (uint32_t((Value >> (8 * I)) & 0xFF) << Shift);
  }
}

uint64_t Board::ReadMmio(uint64_t Address, unsigned Width) {
  for (auto& D : MmioDevices)
    if (Address >= D.Base && Address + Width <= D.Base + D.Size) return D.Read(*this, Address, Width);
  if (std::optional<uint64_t> Value = Chip->ReadEcam(Address, Width)) return *Value;
  if (Chip->InUndecodedMchBar(Address, Width)) {
    Fault("read" + std::to_string(8 * Width) + " of " + Hex(Address) +
          " in an MCHBAR range that is not enabled (0:0.0 register 0x48 bit 0 clear): all ones");
    return ~0ull >> (64 - 8 * Width);
  }
  // Each byte is checked because PeekMmio would quietly read an undefined dword as 0.
  for (unsigned I = 0; I < Width; ++I)
    if (!MmioKnown(Address + I)) {
      Fault("read" + std::to_string(8 * Width) + " of unmodelled MMIO address " + Hex(Address));
      return ~0ull >> (64 - 8 * Width);
    }
  return PeekMmio(Address, Width);
}

void Board::WriteMmio(uint64_t Address, unsigned Width, uint64_t Value) {
  for (auto& D : MmioDevices)
    if (Address >= D.Base && Address + Width <= D.Base + D.Size) {
      D.Write(*this, Address, Width, Value);
      return;
    }
  if (Chip->WriteEcam(Address, Width, Value)) return;
  if (Chip->InUndecodedMchBar(Address, Width)) {
    Fault("write" + std::to_string(8 * Width) + " of " + Hex(Address) +
          " in an MCHBAR range that is not enabled (0:0.0 register 0x48 bit 0 clear): dropped");
    return;
  }
  // This must finish before PokeMmio, which would otherwise define the missing registers and hide
  // the fault.
  for (unsigned I = 0; I < Width; ++I)
    if (!MmioKnown(Address + I)) {
      Fault("write" + std::to_string(8 * Width) + " of unmodelled MMIO address " + Hex(Address));
      return;
    }
  PokeMmio(Address, Width, Value);
  for (unsigned I = 0; I < Width; I += 4) MmioWritten.insert((Address + I) & ~3ull);
}

std::map<uint64_t, uint32_t> Board::MmioWrittenValues() const {
  std::map<uint64_t, uint32_t> Values;
  // Gives what each register holds now, so a later PokeMmio shows here too. Writes taken by a
  // device or the ECAM window never enter this set.
  for (uint64_t A : MmioWritten) Values[A] = Mmio.at(A);
  return Values;
}

const volatile uint8_t* Board::PhysicalToPointer(uint64_t Address) {
  if (Physical.Pointer && Address >= Physical.Base && Address - Physical.Base < Physical.Size)
    return Physical.Pointer(Address - Physical.Base);
  Fault("pointer access to unmapped physical address " + Hex(Address));
  return nullptr;
}

namespace {
bool InWindow(const Board::PhysicalWindow& W, uint64_t Address, uint64_t Length) {
  // Comparing against the space left avoids an overflowing Address + Length. With Size 0x1000 and
  // offset 0xFF0, a Length of 0x10 passes and 0x11 fails.
  return W.Read && Address >= W.Base && Address - W.Base <= W.Size && Length <= W.Size - (Address - W.Base);
}
}  // namespace

void Board::ReadPhysical(uint64_t Address, uint8_t* Out, uint64_t Length) {
  if (InWindow(Physical, Address, Length)) return Physical.Read(Address - Physical.Base, Out, Length);
  Fault("pointer access to unmapped physical address " + Hex(Address) + " (" + std::to_string(Length) + " bytes)");
  // A range only partly inside the window is not split: the whole buffer becomes 0xFF.
  std::fill(Out, Out + Length, 0xFF);
}

bool Board::PhysicalMatches(uint64_t Address, const uint8_t* Expected, uint64_t Length) {
  if (InWindow(Physical, Address, Length)) return Physical.Matches(Address - Physical.Base, Expected, Length);
  Fault("pointer access to unmapped physical address " + Hex(Address) + " (" + std::to_string(Length) + " bytes)");
  return false;
}

}  // namespace sim
