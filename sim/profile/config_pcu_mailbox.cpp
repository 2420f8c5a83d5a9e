// "pcu_mailbox": programmed replies, busy time and read-back drift.
#include "sim/profile/config_parsers.h"

namespace sim {

namespace {

// The drivers send a few dozen mailbox commands in a boot, of a handful of
// kinds; programmed replies beyond these counts could never be asked for.
constexpr size_t kMaxMailboxCommands = 256;
constexpr size_t kMaxRepliesPerCommand = 1024;

// The match is exact, so "Data" is refused. Fail does not return, which is why nothing follows it.
PcuReadBackDrift ParseDrift(const ProfileReader& R, const Json& Value) {
  const std::string Path = "pcu_mailbox.read_back_drift";
  std::string S = R.String(Value, Path, "expected a string");
  if (S == "none") return PcuReadBackDrift::None;
  if (S == "data") return PcuReadBackDrift::Data;
  if (S == "interface") return PcuReadBackDrift::Interface;
  if (S == "both") return PcuReadBackDrift::Both;
  R.Fail(Path, "expected \"none\", \"data\", \"interface\" or \"both\"");
}

PcuMailboxReply ParseReply(const ProfileReader& R, const Json& Value, const std::string& Path) {
  R.Keys(Value, Path, {"data", "completion"});
  PcuMailboxReply Reply;
  // Leaving "data" out differs from giving 0: without it the data word keeps what was sent, with 0
  // the reply overwrites it. An empty object is therefore a valid reply with completion 0 and no
  // data.
  Reply.HasData = Value.contains("data");
  if (Reply.HasData) Reply.Data = R.U32(Value["data"], Path + ".data", "wider than 32 bits");
  if (Value.contains("completion"))
    Reply.Completion = R.U8(Value["completion"], Path + ".completion", "a completion code is one byte");
  return Reply;
}

}  // namespace

PcuMailboxConfig ParsePcuMailboxConfig(const ProfileReader& R, const Json& Profile) {
  PcuMailboxConfig C;
  if (!Profile.contains("pcu_mailbox")) return C;
  const Json& M = Profile["pcu_mailbox"];
  R.Keys(M, "pcu_mailbox", {"replies", "busy_polls", "initial_busy_polls", "never_idle", "read_back_drift"});
  if (M.contains("busy_polls")) C.BusyPolls = R.Count(M["busy_polls"], "pcu_mailbox.busy_polls");
  if (M.contains("initial_busy_polls"))
    C.InitialBusyPolls = R.Count(M["initial_busy_polls"], "pcu_mailbox.initial_busy_polls");
  if (M.contains("never_idle")) C.NeverIdle = R.Flag(M["never_idle"], "pcu_mailbox.never_idle");
  if (M.contains("read_back_drift")) C.Drift = ParseDrift(R, M["read_back_drift"]);
  // Comes after the timing and drift fields, so a profile can set those without programming any
  // reply.
  if (!M.contains("replies")) return C;
  const Json& Replies = M["replies"];
  if (!Replies.is_object()) R.Fail("pcu_mailbox.replies", "expected an object of commands");
  R.AtMost(Replies, "pcu_mailbox.replies", kMaxMailboxCommands, "commands");
  for (auto It = Replies.begin(); It != Replies.end(); ++It) {
    std::string Path = "pcu_mailbox.replies." + It.key();
    uint64_t Command = R.KeyU64(It.key(), Path);
    // Checked before the narrowing below, which would turn 0x100000005 into command 5. Keys are
    // not compared with each other, so "0x5" and "5" become two entries.
    if (Command > 0xFFFFFFFFull) R.Fail(Path, "a command is 32 bits");
    PcuMailboxCommandReplies Entry{uint32_t(Command), {}};
    // An array is a sequence of replies, kept in order; a single object is short for a sequence of
    // one.
    if (It->is_array()) {
      // Keeps the rule that each command in the result has at least one reply, so code reading the
      // list can rely on a first element.
      if (It->empty()) R.Fail(Path, "an empty reply sequence");
      R.AtMost(*It, Path, kMaxRepliesPerCommand, "replies");
      for (size_t I = 0; I < It->size(); ++I)
        Entry.Replies.push_back(ParseReply(R, (*It)[I], Path + "[" + std::to_string(I) + "]"));
    } else {
      Entry.Replies.push_back(ParseReply(R, *It, Path));
    }
    C.Replies.push_back(std::move(Entry));
  }
  return C;
}

}  // namespace sim
