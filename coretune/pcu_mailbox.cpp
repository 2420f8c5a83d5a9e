// The power-control unit's mailbox: a command word with a run/busy flag and a
// data word, reached through MCHBAR or through MSR_PCU_MAILBOX.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"
#include "interfaces/framework/boot_script_save.h"

namespace {

constexpr uint32_t RunBusyMask = 1u << PCU_INTERFACE_RUN_BUSY;

constexpr unsigned ReadyPolls = 1000;
constexpr uint64_t ReadyPollMicroseconds = 1;
constexpr uint64_t ReadBackMicroseconds = 10;

bool KnownTransport(uint32_t Transport) { return Transport == PCU_TRANSPORT_MCHBAR || Transport == PCU_TRANSPORT_MSR; }

uint32_t MailboxDataAddress() { return ReadMchBar() + MCHBAR_PCU_MAILBOX_DATA; }
uint32_t MailboxInterfaceAddress() { return ReadMchBar() + MCHBAR_PCU_MAILBOX_INTERFACE; }

// The memory-mapped transport is not there while MCHBAR reads 0.
bool MchBarTransportUsable(uint32_t Transport) {
  uint32_t Unused = 0;
  return Transport != PCU_TRANSPORT_MCHBAR ||
         MchBarRegister(MCHBAR_PCU_MAILBOX_INTERFACE, MchBarPcuMailbox, &Unused);
}

bool MailboxBusy(uint32_t Transport) {
  uint64_t Interface = Transport == PCU_TRANSPORT_MCHBAR
                           ? ReadMmio32(MailboxInterfaceAddress())
                           : GetField(ReadMsr(MSR_PCU_MAILBOX), PCU_MAILBOX_MSR_INTERFACE);
  return BitIsSet(Interface, PCU_INTERFACE_RUN_BUSY);
}

struct MailboxWords {
  uint32_t Interface;
  uint32_t Data;
};

MailboxWords ReadMailboxWords(uint32_t Transport) {
  MailboxWords Words;
  if (Transport == PCU_TRANSPORT_MCHBAR) {
    Words.Interface = ReadMmio32(MailboxInterfaceAddress());
    Words.Data = ReadMmio32(MailboxDataAddress());
  } else {
    uint64_t Value = ReadMsr(MSR_PCU_MAILBOX);
    Words.Interface = uint32_t(GetField(Value, PCU_MAILBOX_MSR_INTERFACE));
    Words.Data = uint32_t(GetField(Value, PCU_MAILBOX_MSR_DATA));
  }
  return Words;
}

// Sends one command and takes the unit's answer, read twice 10 us apart: an
// answer whose both words still move is not trusted.
EFI_STATUS Transact(uint32_t Transport, uint32_t Command, uint32_t Data, bool SendData, MailboxWords* Answer) {
  if (!KnownTransport(Transport)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = WaitPcuMailboxReady(Transport);
  if (EFI_ERROR(Status)) return Status;

  uint32_t Interface = Command | RunBusyMask;
  if (Transport == PCU_TRANSPORT_MCHBAR) {
    if (SendData) WriteMmio32(MailboxDataAddress(), Data);
    WriteMmio32(MailboxInterfaceAddress(), Interface);
  } else {
    uint64_t Value = SetField(0, PCU_MAILBOX_MSR_DATA, Data);
    Value = SetField(Value, PCU_MAILBOX_MSR_INTERFACE, Interface);
    WriteMsr(MSR_PCU_MAILBOX, Value);
  }

  WaitPcuMailboxReady(Transport);  // a slow unit shows up in the read-back check below

  MailboxWords First = ReadMailboxWords(Transport);
  PmTimerStall(ReadBackMicroseconds);
  MailboxWords Second = ReadMailboxWords(Transport);
  if (First.Interface != Second.Interface && First.Data != Second.Data) return EFI_INVALID_PARAMETER;
  *Answer = First;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS WaitPcuMailboxReady(uint32_t Transport) {
  if (!KnownTransport(Transport)) return EFI_INVALID_PARAMETER;
  if (!MchBarTransportUsable(Transport)) return EFI_DEVICE_ERROR;
  for (unsigned Poll = 0; Poll < ReadyPolls; ++Poll) {
    bool Busy = MailboxBusy(Transport);
    PmTimerStall(ReadyPollMicroseconds);
    if (!Busy) return EFI_SUCCESS;
  }
  return EFI_TIMEOUT;
}

EFI_STATUS PcuMailboxWrite(uint32_t Transport, uint32_t Command, uint32_t Data, uint32_t* Status) {
  MailboxWords Answer;
  EFI_STATUS Result = Transact(Transport, Command, Data, true, &Answer);
  if (EFI_ERROR(Result)) return Result;
  if (Status != nullptr) *Status = uint32_t(GetField(Answer.Interface, PCU_INTERFACE_COMPLETION));
  return EFI_SUCCESS;
}

EFI_STATUS PcuMailboxRead(uint32_t Transport, uint32_t Command, uint32_t* Data, uint32_t* Status) {
  // The MCHBAR transport sends no data with a read; the MSR carries the caller's word along.
  uint32_t Outgoing = Data != nullptr ? *Data : 0;
  MailboxWords Answer;
  EFI_STATUS Result = Transact(Transport, Command, Outgoing, false, &Answer);
  if (EFI_ERROR(Result)) return Result;
  if (Data != nullptr) *Data = Answer.Data;
  if (Status != nullptr)
    *Status = Transport == PCU_TRANSPORT_MCHBAR ? Answer.Interface
                                                : uint32_t(GetField(Answer.Interface, PCU_INTERFACE_COMPLETION));
  return EFI_SUCCESS;
}

// On S3 resume the command is replayed without the read-back check: wait for
// the unit, then data word, then command word.
EFI_STATUS RecordPcuMailboxWrite(uint32_t Command, uint32_t Data) {
  if (!MchBarTransportUsable(PCU_TRANSPORT_MCHBAR)) return EFI_DEVICE_ERROR;
  uint32_t MchBar = ReadMchBar();
  uint32_t BusyMask = RunBusyMask;
  uint32_t Idle = 0;
  RecordMemPoll(0, EfiBootScriptWidthUint32, uint32_t(MchBar + MCHBAR_PCU_MAILBOX_INTERFACE), &BusyMask, &Idle,
                ReadyPollMicroseconds, ReadyPolls);
  RecordMemWrite(0, EfiBootScriptWidthUint32, uint32_t(MchBar + MCHBAR_PCU_MAILBOX_DATA), 1, &Data);
  return RecordMemWrite(0, EfiBootScriptWidthUint32, uint32_t(MchBar + MCHBAR_PCU_MAILBOX_INTERFACE), 1, &Command);
}
