// The simulated board: processor (CPUID, per-thread MSRs with scope, read-only
// and lock bits), PCI configuration space, memory-mapped registers and I/O
// ports on a virtual clock. The board builds its hardware blocks (one file
// each) from its configuration and routes accesses to them: the chipset first
// (configuration ports 0xCF8/0xCFC, the ECAM window, the ACPI PM timer, the APM
// ports), then the devices the other blocks attach.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/profile/config.h"
#include "sim/host/host_memory.h"
#include "sim/board/persistent_state.h"

namespace sim {

class Board;
class Chipset;
class PcuMailbox;
class SpiFlashBlock;
class ExtendedCmosBlock;

enum class MsrScope { Thread, Core, Package };

// How the model treats one MSR. Unknown MSRs fault (a #GP on silicon).
struct MsrModel {
  MsrScope Scope = MsrScope::Thread;
  uint64_t ReadOnlyMask = 0;  // bits that writes do not change
  bool WriteFaults = false;   // the whole register is read-only: a write is a #GP
  int LockBit = -1;           // once set, LockedMask bits (and the lock) keep their value
  uint64_t LockedMask = 0;
  // Device hooks (the PCU mailbox on MSR 0x150, for example).
  std::function<uint64_t(Board&, unsigned Thread, uint64_t Stored)> OnRead;
  std::function<void(Board&, unsigned Thread, uint64_t Written)> OnWrite;
};

// A memory-mapped device covering [Base, Base + Size).
struct MmioDevice {
  std::string Name;
  uint64_t Base = 0;
  uint64_t Size = 0;
  std::function<uint64_t(Board&, uint64_t Address, unsigned Width)> Read;
  std::function<void(Board&, uint64_t Address, unsigned Width, uint64_t Value)> Write;
};

struct IoDevice {
  std::string Name;
  std::function<uint32_t(Board&, uint16_t Port, unsigned Width)> Read;
  std::function<void(Board&, uint16_t Port, unsigned Width, uint32_t Value)> Write;
};

struct IoWrite {
  uint16_t Port;
  unsigned Width;
  uint32_t Value;
};

class Board {
 public:
  // A fresh board from its configuration; Persist carries what survived the
  // previous boot of the same machine (none: first power-on).
  explicit Board(BoardConfig Config, std::shared_ptr<PersistentState> Persist = nullptr);
  // The same from a profile's board keys (throws ProfileError).
  explicit Board(const Profile& P, std::shared_ptr<PersistentState> Persist = nullptr);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const BoardConfig& Config() const { return Cfg; }
  PersistentState& Persistent() { return *Persist; }
  std::shared_ptr<PersistentState> PersistentShared() { return Persist; }

  // ---- Hardware blocks ---------------------------------------------------------
  Chipset& TheChipset() { return *Chip; }
  PcuMailbox& Mailbox() { return *Pcu; }
  SpiFlashBlock& Flash() { return *SpiFlash; }
  ExtendedCmosBlock& Cmos() { return *CmosBank; }

  // ---- Topology -------------------------------------------------------------
  unsigned ThreadCount() const { return Threads; }
  unsigned ThreadsPerCore() const { return PerCore; }
  unsigned CurrentThread() const { return Current; }
  void SetCurrentThread(unsigned Thread);

  // ---- CPUID ------------------------------------------------------------------
  // Subleaf < 0: the entry of a leaf whose result does not depend on ECX.
  void SetCpuid(uint32_t Leaf, int64_t Subleaf, CpuidValue Value);
  CpuidValue Cpuid(uint32_t Leaf, int64_t Subleaf) const;

  // ---- MSRs -------------------------------------------------------------------
  void DefineMsr(uint32_t Index, MsrModel Model, uint64_t PowerOn = 0);
  bool MsrKnown(uint32_t Index) const { return Msrs.count(Index) != 0; }
  MsrModel* Msr(uint32_t Index);
  // Driver-visible accesses (fault on unknown MSRs, honour read-only and locks).
  uint64_t ReadMsr(uint32_t Index);
  void WriteMsr(uint32_t Index, uint64_t Value);
  // Direct access for tests, profiles and devices (no rules applied).
  uint64_t PeekMsr(unsigned Thread, uint32_t Index) const;
  void PokeMsr(unsigned Thread, uint32_t Index, uint64_t Value);
  // MSR indices written by driver code on each thread.
  const std::set<uint32_t>& MsrsWritten(unsigned Thread) const { return Written[Thread]; }
  // Ordered log of every driver MSR write: (thread, index, value as stored).
  struct MsrWriteRecord {
    unsigned Thread;
    uint32_t Index;
    uint64_t Value;
  };
  const LogVector<MsrWriteRecord>& MsrWriteLog() const { return MsrLog; }

  // ---- PCI configuration --------------------------------------------------------
  uint32_t PciRead(PciAddress Where, uint32_t Offset, unsigned Width) const;
  void PciWrite(PciAddress Where, uint32_t Offset, unsigned Width, uint32_t Value);
  bool PciPresent(PciAddress Where) const { return Pci.count(Where) != 0; }
  uint32_t MchBar() const;  // the chipset's MCHBAR, where its memory-mapped registers are (0 when not enabled)

  // ---- Memory-mapped registers ----------------------------------------------------
  // Plain 32-bit registers (absolute addresses); accesses of any width inside them.
  void DefineMmio32(uint64_t Address, uint32_t Value);
  bool MmioKnown(uint64_t Address) const;
  void AddMmioDevice(MmioDevice Device);
  uint64_t ReadMmio(uint64_t Address, unsigned Width);
  void WriteMmio(uint64_t Address, unsigned Width, uint64_t Value);
  uint64_t PeekMmio(uint64_t Address, unsigned Width) const;
  void PokeMmio(uint64_t Address, unsigned Width, uint64_t Value);
  // Final values of every plain register written by driver code.
  std::map<uint64_t, uint32_t> MmioWrittenValues() const;
  // Read-only memory that the drivers reach by plain pointer (the flash window),
  // [Base, Base + Size). Pointer gives the bytes from an offset on, valid to
  // the end of the 4 KiB page that holds it; Read and Matches serve whole
  // spans (Matches with no Expected: every byte 0xFF).
  struct PhysicalWindow {
    uint64_t Base = 0, Size = 0;
    std::function<const uint8_t*(uint64_t Offset)> Pointer;
    std::function<void(uint64_t Offset, uint8_t* Out, uint64_t Length)> Read;
    std::function<bool(uint64_t Offset, const uint8_t* Expected, uint64_t Length)> Matches;
  };
  void SetPhysicalWindow(PhysicalWindow W) { Physical = std::move(W); }
  const PhysicalWindow& PhysicalMemory() const { return Physical; }
  const volatile uint8_t* PhysicalToPointer(uint64_t Address);
  // Spans of that memory; a span outside it is a fault (and reads as 0xFF, matches nothing).
  void ReadPhysical(uint64_t Address, uint8_t* Out, uint64_t Length);
  bool PhysicalMatches(uint64_t Address, const uint8_t* Expected, uint64_t Length);

  // ---- I/O ports ---------------------------------------------------------------------
  void AddIoDevice(uint16_t Port, IoDevice Device);
  uint32_t ReadPort(uint16_t Port, unsigned Width);
  void WritePort(uint16_t Port, unsigned Width, uint32_t Value);
  const LogVector<IoWrite>& IoWrites() const { return IoLog; }

  // ---- Clock ----------------------------------------------------------------------------
  uint64_t NowNs() const { return Clock; }
  void AdvanceNs(uint64_t Ns) { Clock += Ns; }

  // ---- Processor state -----------------------------------------------------------------
  bool InterruptsEnabled = true;
  uint64_t Cr0 = 0x80000011;  // PG, ET, PE
  uint64_t CacheFlushes = 0;  // WBINVD count

  // ---- Faults ----------------------------------------------------------------------------
  void Fault(const std::string& What);
  const std::vector<std::string>& Faults() const { return FaultLog; }

  // Plain MMIO registers by dword address (S3 models drop and restore them).
  std::map<uint64_t, uint32_t>& MmioRegisters() { return Mmio; }

  // Hooks blocks can use to add their state to the report or run at boot end.
  std::vector<std::function<void(Board&)>> OnBootEnd;

 private:
  size_t MsrSlot(const MsrModel& M, unsigned Thread) const;
  void ApplyCpuConfig();
  void ApplyPciConfig();

  BoardConfig Cfg;
  std::shared_ptr<PersistentState> Persist;
  unsigned Threads = 1;
  unsigned PerCore = 1;
  unsigned Current = 0;
  std::map<std::pair<uint32_t, int64_t>, CpuidValue> CpuidTable;
  std::map<uint32_t, MsrModel> Msrs;
  std::map<uint32_t, std::vector<uint64_t>> MsrValues;
  std::vector<std::set<uint32_t>> Written;
  LogVector<MsrWriteRecord> MsrLog;
  std::map<PciAddress, std::array<uint8_t, 4096>> Pci;
  std::map<uint64_t, uint32_t> Mmio;
  std::set<uint64_t> MmioWritten;
  std::vector<MmioDevice> MmioDevices;
  std::map<uint16_t, IoDevice> IoDevices;
  LogVector<IoWrite> IoLog;
  PhysicalWindow Physical;
  uint64_t Clock = 0;
  std::vector<std::string> FaultLog;
  // The blocks, built in this order after the processor and configuration space.
  std::unique_ptr<Chipset> Chip;
  std::unique_ptr<PcuMailbox> Pcu;
  std::unique_ptr<SpiFlashBlock> SpiFlash;
  std::unique_ptr<ExtendedCmosBlock> CmosBank;
};

// The board of the current simulated boot, used by the host HardwareAccess.
Board* ActiveBoard();
void SetActiveBoard(Board* B);

std::string Hex(uint64_t Value);

}  // namespace sim
