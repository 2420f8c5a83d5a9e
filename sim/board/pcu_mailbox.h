// The power-control unit's mailbox, on both transports: MCHBAR + 0x5DA0 (data)
// and + 0x5DA4 (interface, bit 31 run/busy) as an MMIO device, and MSR 0x150
// (data in 31:0, interface in 63:32). Replies are programmable per command.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/profile/config.h"

namespace sim {

class Board;

struct PcuMailboxCommand {
  unsigned Transport;  // 1 MCHBAR, 2 MSR 0x150
  uint32_t Command;    // the interface word as written, run/busy bit included
  uint32_t DataSent;   // the data word when the command was issued
  uint32_t DataReply;  // the data word once it was done
  uint8_t Completion;
  uint64_t TimeNs;
  uint64_t FlagReadsBefore;   // reads of the interface word since the previous command
  uint64_t TimerReadsBefore;  // PM timer reads on the board when it was issued
};

class PcuMailbox {
 public:
  // Hooks both transports into the board; the profile's replies and timing first.
  PcuMailbox(Board& B, const PcuMailboxConfig& Config);
  PcuMailbox(const PcuMailbox&) = delete;
  PcuMailbox& operator=(const PcuMailbox&) = delete;

  // Replies for a command (bit 31 is ignored in the key). A sequence is consumed
  // one reply per command; its last reply then repeats.
  void SetReply(uint32_t Command, uint32_t Data, uint8_t Completion = 0);
  void SetReplies(uint32_t Command, std::vector<PcuMailboxReply> Replies);
  void SetCompletion(uint32_t Command, uint8_t Completion);  // data word untouched

  unsigned BusyPolls = 0;         // reads of the flag that still show busy after each command
  unsigned InitialBusyPolls = 0;  // the same before the first command
  bool NeverIdle = false;         // the flag never clears
  PcuReadBackDrift Drift = PcuReadBackDrift::None;
  uint64_t DriftPeriodNs = 8000;  // the drifting words change this often after completion

  const std::vector<PcuMailboxCommand>& Log() const { return CommandLog; }
  // Commands issued while the unit was still busy (a driver fault).
  unsigned CommandsWhileBusy = 0;
  uint64_t FlagReads = 0;   // reads of the interface word or MSR 0x150
  uint64_t DataWrites = 0;  // writes of the data word (either transport)

  // Device side, used by the transports.
  uint32_t ReadInterface(Board& B);
  uint32_t ReadData(Board& B);
  void WriteData(uint32_t Value) {
    DataWord = Value;
    ++DataWrites;
  }
  void WriteInterface(Board& B, unsigned Transport, uint32_t Value);

 private:
  bool Busy() const { return NeverIdle || BusyLeft > 0; }
  void PowerOn();
  uint64_t DriftSteps(Board& B) const;

  std::map<uint32_t, std::deque<PcuMailboxReply>> Replies;
  std::vector<PcuMailboxCommand> CommandLog;
  uint32_t InterfaceWord = 0;
  uint32_t PendingInterface = 0;  // the interface word once the current command is done
  uint32_t DataWord = 0;
  unsigned BusyLeft = 0;
  bool Started = false;
  uint64_t CompletedAtNs = 0;
  uint64_t FlagReadsAtLastCommand = 0;
};

// The board's mailbox.
PcuMailbox* FindPcuMailbox(Board& B);

// CPUID leaves 0x80000002 to 0x80000004 hold Text (at most 48 bytes, zero-padded);
// leaf 0x80000000 EAX is raised to 0x80000004 when lower.
void SetBrandString(Board& B, const std::string& Text);

}  // namespace sim
