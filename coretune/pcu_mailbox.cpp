// The power-control unit's mailbox: a command word with a run/busy flag and a
// data word, reached through MCHBAR (transport 1) or MSR 0x150 (transport 2).
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"
#include "interfaces/framework/boot_script_save.h"

namespace {

constexpr uint32_t TransportMchBar = 1;
constexpr uint32_t TransportMsr = 2;

constexpr unsigned MailboxRunBusy = 31;  // in the interface word
constexpr uint32_t MailboxRunBusyMask = 1u << MailboxRunBusy;
constexpr unsigned MsrInterfaceShift = 32;  // MSR 0x150: interface word in bits 63:32

constexpr unsigned ReadyPolls = 1000;
constexpr uint64_t ReadyPollMicroseconds = 1;
constexpr uint64_t ReadBackMicroseconds = 10;

bool KnownTransport(uint32_t Transport) { return Transport == TransportMchBar || Transport == TransportMsr; }

uint32_t MailboxDataAddress() { return ReadMchBar() + MCHBAR_PCU_MAILBOX_DATA; }
uint32_t MailboxInterfaceAddress() { return ReadMchBar() + MCHBAR_PCU_MAILBOX_INTERFACE; }

bool MailboxBusy(uint32_t Transport) {
  if (Transport == TransportMchBar) return BitIsSet(ReadMmio32(MailboxInterfaceAddress()), MailboxRunBusy);
  return BitIsSet(ReadMsr(MSR_PCU_MAILBOX), MsrInterfaceShift + MailboxRunBusy);
}

struct MailboxWords {
  uint32_t Interface;
  uint32_t Data;
};

MailboxWords ReadMailboxWords(uint32_t Transport) {
  MailboxWords Words;
  if (Transport == TransportMchBar) {
    Words.Interface = ReadMmio32(MailboxInterfaceAddress());
    Words.Data = ReadMmio32(MailboxDataAddress());
  } else {
    uint64_t Value = ReadMsr(MSR_PCU_MAILBOX);
    Words.Interface = uint32_t(GetBits(Value, 63, MsrInterfaceShift));
    Words.Data = uint32_t(GetBits(Value, 31, 0));
  }
  return Words;
}

// Sends one command and takes the unit's answer, read twice 10 us apart: an
// answer whose both words still move is not trusted.
EFI_STATUS Transact(uint32_t Transport, uint32_t Command, uint32_t Data, bool SendData, MailboxWords* Answer) {
  if (!KnownTransport(Transport)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = WaitPcuMailboxReady(Transport);
  if (EFI_ERROR(Status)) return Status;

  uint32_t Interface = Command | MailboxRunBusyMask;
  if (Transport == TransportMchBar) {
    if (SendData) WriteMmio32(MailboxDataAddress(), Data);
    WriteMmio32(MailboxInterfaceAddress(), Interface);
  } else {
    uint64_t Value = SetBits(0, 31, 0, Data);
    Value = SetBits(Value, 63, MsrInterfaceShift, Interface);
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
  if (Status != nullptr) *Status = uint32_t(GetBits(Answer.Interface, 7, 0));
  return EFI_SUCCESS;
}

EFI_STATUS PcuMailboxRead(uint32_t Transport, uint32_t Command, uint32_t* Data, uint32_t* Status) {
  // Transport 1 sends no data with a read; transport 2 carries the caller's word along.
  uint32_t Outgoing = Data != nullptr ? *Data : 0;
  MailboxWords Answer;
  EFI_STATUS Result = Transact(Transport, Command, Outgoing, false, &Answer);
  if (EFI_ERROR(Result)) return Result;
  if (Data != nullptr) *Data = Answer.Data;
  if (Status != nullptr)
    *Status = Transport == TransportMchBar ? Answer.Interface : uint32_t(GetBits(Answer.Interface, 7, 0));
  return EFI_SUCCESS;
}

// On S3 resume the command is replayed without the read-back check: wait for
// the unit, then data word, then command word.
EFI_STATUS RecordPcuMailboxWrite(uint32_t Command, uint32_t Data) {
  uint32_t MchBar = ReadMchBar();
  uint32_t BusyMask = MailboxRunBusyMask;
  uint32_t Idle = 0;
  RecordMemPoll(0, EfiBootScriptWidthUint32, uint32_t(MchBar + MCHBAR_PCU_MAILBOX_INTERFACE), &BusyMask, &Idle,
                ReadyPollMicroseconds, ReadyPolls);
  RecordMemWrite(0, EfiBootScriptWidthUint32, uint32_t(MchBar + MCHBAR_PCU_MAILBOX_DATA), 1, &Data);
  return RecordMemWrite(0, EfiBootScriptWidthUint32, uint32_t(MchBar + MCHBAR_PCU_MAILBOX_INTERFACE), 1, &Command);
}
