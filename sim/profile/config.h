// The board's hardware as a profile describes it (docs/board-profiles.md), one
// struct per block. ParseBoardConfig reads them from a profile once; each block
// of the board receives its own struct and never sees the profile's JSON.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace sim {

struct Profile;

struct CpuidValue {
  uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

struct PciAddress {
  uint8_t Bus, Device, Function;
  bool operator<(const PciAddress& O) const {
    return std::tie(Bus, Device, Function) < std::tie(O.Bus, O.Device, O.Function);
  }
};

// ---- "cpu" ---------------------------------------------------------------------------------

struct CpuidEntry {
  uint32_t Leaf;
  int64_t Subleaf;  // -1: the leaf does not depend on ECX
  CpuidValue Value;
};

struct MsrValue {
  uint32_t Index;  // an MSR the board models
  uint64_t Value;
};

struct ThreadMsrValues {
  unsigned Thread;
  std::vector<MsrValue> Msrs;
};

struct CpuConfig {
  unsigned Threads = 1;
  unsigned ThreadsPerCore = 1;
  std::vector<CpuidEntry> Cpuid;            // in profile order
  std::vector<MsrValue> Msrs;               // power-on values for every thread, in profile order
  std::vector<ThreadMsrValues> ThreadMsrs;  // then the per-thread overrides
};

// ---- "pci" ---------------------------------------------------------------------------------

// One configuration register: 4 bytes at a dword-aligned offset, 2 at a word-aligned one, else 1.
struct PciRegisterValue {
  uint32_t Offset;
  unsigned Width;
  uint32_t Value;
};

// Every function listed is present; its registers are written in profile order.
using PciConfig = std::map<PciAddress, std::vector<PciRegisterValue>>;

// ---- "mmio" --------------------------------------------------------------------------------

// Plain 32-bit registers by dword address.
using MmioConfig = std::map<uint64_t, uint32_t>;

// ---- "pcu_mailbox" -------------------------------------------------------------------------

struct PcuMailboxReply {
  uint32_t Data = 0;
  uint8_t Completion = 0;  // low byte of the interface word once the command is done
  bool HasData = true;     // false: the data word keeps what was sent (a write)
};

// How the two words behave after a command, read some microseconds apart.
enum class PcuReadBackDrift { None, Data, Interface, Both };

struct PcuMailboxCommandReplies {
  uint32_t Command;  // bit 31 does not matter
  std::vector<PcuMailboxReply> Replies;
};

struct PcuMailboxConfig {
  std::vector<PcuMailboxCommandReplies> Replies;  // in profile order
  unsigned BusyPolls = 0;
  unsigned InitialBusyPolls = 0;
  bool NeverIdle = false;
  PcuReadBackDrift Drift = PcuReadBackDrift::None;
};

// ---- "flash" -------------------------------------------------------------------------------

// A range filled with one byte, or with the address pattern of another seed.
struct SpiFlashFill {
  uint64_t At;
  uint64_t Size;
  std::optional<uint8_t> Byte;
  uint32_t PatternSeed = 0;  // when there is no Byte
};

// Bits of a byte that stay 1 for the first Failures programs trying to clear them (0: for ever).
struct SpiStuckBitsConfig {
  uint32_t Address;
  uint8_t Mask;
  unsigned Failures;
};

struct SpiFlashConfig {
  uint32_t JedecId = 0xEF4018;
  uint32_t Size = 0x1000000;
  // The contents at first power-on: the image when one is given (exactly Size
  // bytes; shared, as boards copy their configuration), else the address
  // pattern; then Fill in order.
  std::shared_ptr<const std::vector<uint8_t>> Image;
  std::vector<SpiFlashFill> Fill;
  uint8_t Status = 0;                         // the status register at first power-on
  std::optional<uint8_t> BiosControl;         // written into 0:31.0 offset 0xDC when given
  std::array<uint32_t, 5> ProtectedRanges{};  // PR0 to PR4
  bool LockedDown = false;
  std::vector<SpiStuckBitsConfig> StuckBits;
  uint64_t PowerCutAfter = 0;  // 0: never
  // The power fails inside the Command-th write command since first power-on,
  // Progress percent of the way through it; Seed picks which cells got there.
  struct PowerCutInside {
    uint64_t Command = 0;
    unsigned Progress = 0;
    uint64_t Seed = 0;
  };
  std::optional<PowerCutInside> CutInside;
};

// ---- "cmos" --------------------------------------------------------------------------------

struct CmosConfig {
  std::array<uint8_t, 128> Bank{};  // the extended bank at first power-on
};

// ---- The board -----------------------------------------------------------------------------

struct BoardConfig {
  CpuConfig Cpu;
  PciConfig Pci;
  MmioConfig Mmio;
  PcuMailboxConfig PcuMailbox;
  SpiFlashConfig Flash;
  CmosConfig Cmos;
};

// Reads the board's keys of a profile; throws ProfileError naming the first problem.
BoardConfig ParseBoardConfig(const Profile& P);

}  // namespace sim
