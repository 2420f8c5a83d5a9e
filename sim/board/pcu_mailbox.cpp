// The PCU mailbox device. A command is issued by writing the interface word with
// bit 31 set; the unit stays busy for a programmable number of flag reads, then
// clears bit 31, puts its completion code in the low byte and, for commands that
// answer, its reply in the data word.
#include "sim/board/pcu_mailbox.h"

#include "sim/board/board.h"
#include "sim/board/chipset.h"

namespace sim {

namespace {

// Models one command mailbox behind two transports: the MSR hooks and the MMIO device set up by
// the constructor end in the same read and write methods, so both see one busy state and one data
// word. Busy time is counted in reads of the interface word, not in nanoseconds; reading the data
// word alone never ends it. A caller writes the data word, then the interface word, then polls.
// SetBrandString stands apart and only fills CPUID leaves.
constexpr uint32_t kRunBusy = 0x80000000u;
constexpr uint32_t kMailboxData = 0x5DA0;
constexpr uint32_t kMailboxInterface = 0x5DA4;
constexpr uint32_t kMailboxMsr = 0x150;
constexpr uint32_t kDriftInterfaceBit = 0x40000000u;

// Forces bit 31 on, so a reply registered with or without it matches the command as written.
uint32_t Key(uint32_t Command) { return Command | kRunBusy; }

}  // namespace

void PcuMailbox::SetReply(uint32_t Command, uint32_t Data, uint8_t Completion) {
  SetReplies(Command, {PcuMailboxReply{Data, Completion, true}});
}

void PcuMailbox::SetReplies(uint32_t Command, std::vector<PcuMailboxReply> Sequence) {
  // Replaces any earlier sequence, including what was left of it; an empty one acts like no entry.
  Replies[Key(Command)] = std::deque<PcuMailboxReply>(Sequence.begin(), Sequence.end());
}

void PcuMailbox::SetCompletion(uint32_t Command, uint8_t Completion) {
  SetReplies(Command, {PcuMailboxReply{0, Completion, false}});
}

uint64_t PcuMailbox::DriftSteps(Board& B) const {
  // The time check keeps the unsigned subtraction below from wrapping. With a period of 8000,
  // 20000 ns after completion gives 2 steps.
  if (Drift == PcuReadBackDrift::None || DriftPeriodNs == 0 || B.NowNs() < CompletedAtNs) return 0;
  return (B.NowNs() - CompletedAtNs) / DriftPeriodNs;
}

// The unit may still be busy from before the driver ran.
void PcuMailbox::PowerOn() {
  // Runs on the first interface access rather than in the constructor, so InitialBusyPolls can
  // still be changed until then.
  if (Started) return;
  Started = true;
  BusyLeft = InitialBusyPolls;
  PendingInterface = InterfaceWord;
}

uint32_t PcuMailbox::ReadInterface(Board& B) {
  ++FlagReads;
  PowerOn();
  if (NeverIdle) return InterfaceWord | kRunBusy;
  if (BusyLeft > 0) {
    uint32_t Seen = InterfaceWord | kRunBusy;
    // The read that uses up the last poll still reports busy: with BusyPolls at 2, two reads show
    // busy and the third shows the result. Drift is timed from that last busy read.
    if (--BusyLeft == 0) {
      InterfaceWord = PendingInterface;
      CompletedAtNs = B.NowNs();
    }
    return Seen;
  }
  bool Drifts = Drift == PcuReadBackDrift::Interface || Drift == PcuReadBackDrift::Both;
  // The bit flips once after the first full period and stays flipped; the stored word is not
  // changed.
  return Drifts && DriftSteps(B) != 0 ? InterfaceWord ^ kDriftInterfaceBit : InterfaceWord;
}

uint32_t PcuMailbox::ReadData(Board& B) {
  bool Drifts = Drift == PcuReadBackDrift::Data || Drift == PcuReadBackDrift::Both;
  if (!Drifts || Busy()) return DataWord;
  return DataWord + uint32_t(DriftSteps(B));
}

void PcuMailbox::WriteInterface(Board& B, unsigned Transport, uint32_t Value) {
  PowerOn();
  if (Busy()) {
    // A refused command is counted and faulted but not logged, and the one in progress carries on.
    ++CommandsWhileBusy;
    B.Fault("PCU mailbox written while busy (interface " + Hex(Value) + ")");
    return;
  }
  if ((Value & kRunBusy) == 0) {
    InterfaceWord = Value;
    return;
  }
  // A command with no programmed reply completes with code 0 and leaves the data word alone.
  PcuMailboxReply Reply{DataWord, 0, false};
  auto It = Replies.find(Key(Value));
  if (It != Replies.end() && !It->second.empty()) {
    Reply = It->second.front();
    // The last reply is never popped, which is what makes it repeat.
    if (It->second.size() > 1) It->second.pop_front();
  }
  uint32_t Sent = DataWord;
  if (Reply.HasData) DataWord = Reply.Data;
  CommandLog.push_back({Transport, Value, Sent, DataWord, Reply.Completion, B.NowNs(),
                        FlagReads - FlagReadsAtLastCommand, B.TheChipset().PmTimerReads});
  FlagReadsAtLastCommand = FlagReads;
  BusyLeft = BusyPolls;
  // While busy the word reads back as written; the completion code replaces the
  // command's low byte once the unit is done.
  PendingInterface = (Value & ~kRunBusy & 0xFFFFFF00u) | Reply.Completion;
  InterfaceWord = BusyLeft > 0 ? Value : PendingInterface;
  // Stands only when BusyPolls is 0; otherwise ReadInterface sets it again when the busy count
  // runs out.
  CompletedAtNs = B.NowNs();
}

PcuMailbox* FindPcuMailbox(Board& B) { return &B.Mailbox(); }

PcuMailbox::PcuMailbox(Board& B, const PcuMailboxConfig& Config)
    : BusyPolls(Config.BusyPolls),
      InitialBusyPolls(Config.InitialBusyPolls),
      NeverIdle(Config.NeverIdle),
      Drift(Config.Drift) {
  for (const PcuMailboxCommandReplies& C : Config.Replies) SetReplies(C.Command, C.Replies);

  if (MsrModel* Msr = B.Msr(kMailboxMsr)) {
    Msr->OnRead = [this](Board& Bd, unsigned, uint64_t) -> uint64_t {
      uint64_t Interface = ReadInterface(Bd);
      return (Interface << 32) | ReadData(Bd);
    };
    Msr->OnWrite = [this](Board& Bd, unsigned, uint64_t Written) {
      // Data goes first: the command logs it as sent, and a later write would overwrite the reply.
      WriteData(uint32_t(Written));
      WriteInterface(Bd, 2, uint32_t(Written >> 32));
    };
  }

  uint32_t MchBar = B.MchBar();
  if (MchBar == 0) return;  // no MCHBAR (or not enabled), no memory-mapped transport
  MmioDevice Device;
  Device.Name = "PCU mailbox";
  Device.Base = uint64_t(MchBar) + kMailboxData;
  Device.Size = kMailboxInterface + 4 - kMailboxData;  // the data and interface registers
  Device.Read = [this](Board& Bd, uint64_t Address, unsigned Width) -> uint64_t {
    uint64_t Offset = Address - (uint64_t(Bd.MchBar()) + kMailboxData);
    uint64_t Block = 0;
    if (Offset < 4) Block |= ReadData(Bd);
    // Only a read that reaches the interface word uses up a busy poll. Two bytes at offset 5
    // return bits 23:8 of it.
    if (Offset + Width > 4) Block |= uint64_t(ReadInterface(Bd)) << 32;
    uint64_t Value = Block >> (8 * Offset);
    // Shifting a 64-bit value by 64 is undefined, so full width skips the mask.
    return Width >= 8 ? Value : Value & ((1ull << (8 * Width)) - 1);
  };
  Device.Write = [this](Board& Bd, uint64_t Address, unsigned Width, uint64_t Value) {
    uint64_t Offset = Address - (uint64_t(Bd.MchBar()) + kMailboxData);
    if (Offset == 0 && Width == 4) {
      WriteData(uint32_t(Value));
    } else if (Offset == 4 && Width == 4) {
      WriteInterface(Bd, 1, uint32_t(Value));
    } else if (Offset == 0 && Width == 8) {
      WriteData(uint32_t(Value));
      WriteInterface(Bd, 1, uint32_t(Value >> 32));
    } else {
      Bd.Fault("PCU mailbox write of width " + std::to_string(Width) + " at " + Hex(Address));
    }
  };
  B.AddMmioDevice(std::move(Device));
}

void SetBrandString(Board& B, const std::string& Text) {
  uint8_t Bytes[48] = {};
  // Stopping at 47 characters keeps the last byte zero as terminator.
  for (size_t I = 0; I < Text.size() && I < 47; ++I) Bytes[I] = uint8_t(Text[I]);
  for (uint32_t Leaf = 0; Leaf < 3; ++Leaf) {
    uint32_t W[4];
    for (unsigned R = 0; R < 4; ++R) {
      const uint8_t* P = Bytes + 16 * Leaf + 4 * R;
      // First character in the lowest byte: "ABCD" becomes 0x44434241.
      W[R] = uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
    }
    B.SetCpuid(0x80000002 + Leaf, -1, CpuidValue{W[0], W[1], W[2], W[3]});
  }
  CpuidValue Max = B.Cpuid(0x80000000, -1);
  if (Max.Eax < 0x80000004) {
    Max.Eax = 0x80000004;
    B.SetCpuid(0x80000000, -1, Max);
  }
}

}  // namespace sim
