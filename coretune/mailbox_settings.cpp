// The two mailbox settings the policy selects: the command-09 sequence (fixed
// value, all-ones, or a ratio measured from two counter pairs) and command 27.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"

namespace {

constexpr uint32_t Cmd09FixedRatio = 0x85000000;
constexpr uint32_t Cmd09Period = 120000000;
constexpr uint32_t Cmd09AllOnes = 0xFFFFFFFF;
constexpr uint64_t Cmd09MeasureMicroseconds = 22000;
constexpr unsigned Cmd09RatioShift = 29;

// Command-27 data by Mailbox27Setting; other settings send 0.
constexpr uint32_t Cmd27Data[] = {0, 0x1515, 0x1F1F, 0x2929, 0x3333};

EFI_STATUS Send(uint32_t Command, uint32_t Data) {
  uint32_t Completion;
  return PcuMailboxWrite(PCU_TRANSPORT_MCHBAR, Command, Data, &Completion);
}

EFI_STATUS SendAndRecord(uint32_t Command, uint32_t Data) {
  EFI_STATUS Status = Send(Command, Data);
  if (!EFI_ERROR(Status)) RecordPcuMailboxWrite(Command, Data);
  return Status;
}

EFI_STATUS Receive(uint32_t Command, uint32_t* Data) {
  uint32_t Completion;
  *Data = 0;
  return PcuMailboxRead(PCU_TRANSPORT_MCHBAR, Command, Data, &Completion);
}

EFI_STATUS Receive64(uint32_t LowCommand, uint32_t HighCommand, uint64_t* Value) {
  uint32_t Low, High;
  EFI_STATUS Status = Receive(LowCommand, &Low);
  if (EFI_ERROR(Status)) return Status;
  Status = Receive(HighCommand, &High);
  if (EFI_ERROR(Status)) return Status;
  *Value = (uint64_t(High) << 32) | Low;
  return EFI_SUCCESS;
}

// One sample: ask the unit to latch, then read counter A and counter B.
EFI_STATUS SampleCounters(uint64_t* A, uint64_t* B) {
  EFI_STATUS Status = Send(PCU_CMD_09_SAMPLE, 0);
  if (EFI_ERROR(Status)) return Status;
  Status = Receive64(PCU_CMD_09_COUNTER_A_LOW, PCU_CMD_09_COUNTER_A_HIGH, A);
  if (EFI_ERROR(Status)) return Status;
  return Receive64(PCU_CMD_09_COUNTER_B_LOW, PCU_CMD_09_COUNTER_B_HIGH, B);
}

EFI_STATUS ProgramMeasuredRatio() {
  EFI_STATUS Status = Send(PCU_CMD_09_MEASURING, 1);
  if (EFI_ERROR(Status)) return Status;
  uint64_t A1, B1, A2, B2;
  Status = SampleCounters(&A1, &B1);
  if (EFI_ERROR(Status)) return Status;
  BootServices()->Stall(Cmd09MeasureMicroseconds);
  Status = SampleCounters(&A2, &B2);
  if (EFI_ERROR(Status)) return Status;

  // Counters wrap; the differences and the shift are taken modulo 2^64 and the
  // quotient is signed, so a counter B that went backwards gives a negative ratio.
  uint64_t DeltaA = A2 - A1;
  uint64_t DeltaB = B2 - B1;
  int64_t Ratio = 0;
  if (DeltaA != 0) Ratio = DivS64x64Remainder(int64_t(DeltaB << Cmd09RatioShift), int64_t(DeltaA), nullptr);

  uint32_t Fallback;
  Status = Receive(PCU_CMD_09_READ_FALLBACK, &Fallback);
  if (EFI_ERROR(Status)) return Status;

  uint32_t Value = Ratio != 0 ? uint32_t(uint64_t(Ratio)) : Fallback;
  Status = SendAndRecord(PCU_CMD_09_SET_RATIO, Value);
  if (EFI_ERROR(Status)) return Status;
  Status = SendAndRecord(PCU_CMD_09_MEASURING, 0);
  if (EFI_ERROR(Status)) return Status;
  Status = SendAndRecord(PCU_CMD_09_SET_PERIOD, Cmd09Period);
  if (EFI_ERROR(Status)) return Status;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ProgramCommand09Settings() {
  if (ProcessorClass() != 0) return EFI_SUCCESS;
  if (CoreTune().Config == nullptr) return EFI_NOT_FOUND;
  switch (CoreTune().Config->Command09Mode) {
    case 0:
      return SendAndRecord(PCU_CMD_09_SET_RATIO, Cmd09FixedRatio);
    case 1:
      return SendAndRecord(PCU_CMD_09_SET_ALL_ONES, Cmd09AllOnes);
    case 2:
      return ProgramMeasuredRatio();
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS ProgramCommand27Setting(PmPolicyConfig* Config) {
  if (Config == nullptr || CpuSignatureClass() != CPU_CLASS_306D0 || Config->Mailbox27Setting == 0) return EFI_SUCCESS;
  uint8_t Setting = Config->Mailbox27Setting;
  uint32_t Data = Setting < sizeof(Cmd27Data) / sizeof(Cmd27Data[0]) ? Cmd27Data[Setting] : 0;
  return Send(PCU_CMD_27, Data);  // the unit's completion code is not examined
}
