// Stand-ins for the platform's CPU I/O, board management controller and
// boot-message console.
#include "interfaces/flashmirror/boot_message.h"
#include "interfaces/flashmirror/ipmi_transport.h"
#include "interfaces/framework/cpu_io.h"
#include "interfaces/uefi/system_table.h"
#include "tools/uefi_harness/harness.h"

// Publishes three protocols backed by local functions and records in gStandIns what callers asked
// of them. InstallCpuIo installs the port access interface; InstallIpmiAndBootMessage installs the
// IPMI transport and the message display. Port accesses reach the hardware, while IPMI commands
// get fixed answers and messages are only stored. The interface objects are globals because the
// installed protocols go on pointing at them after the install functions return.
StandInRecord gStandIns;

namespace {

constexpr uint16_t ExtendedCmosIndexPort = 0x72;
constexpr uint16_t ExtendedCmosDataPort = 0x73;

// Port accesses go to the real ports; the guest has no extended CMOS bank, so
// those ports read 0xFF and ignore writes, which the report counts.
EFI_STATUS EFIAPI IoRead(EFI_CPU_IO_PROTOCOL*, uint32_t Width, uint64_t Address, UINTN Count, void* Buffer) {
  // The range check must come before the cast to 16 bits, which would turn address 0x10070 into
  // port 0x70.
  if (Width != EfiCpuIoWidthUint8 || Buffer == nullptr || Address > 0xFFFF) return EFI_INVALID_PARAMETER;
  auto* Bytes = static_cast<uint8_t*>(Buffer);
  for (UINTN I = 0; I < Count; ++I) Bytes[I] = InPort8(uint16_t(Address));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IoWrite(EFI_CPU_IO_PROTOCOL*, uint32_t Width, uint64_t Address, UINTN Count, void* Buffer) {
  if (Width != EfiCpuIoWidthUint8 || Buffer == nullptr || Address > 0xFFFF) return EFI_INVALID_PARAMETER;
  // Adds Count, not 1, so a call that writes 4 bytes counts as 4.
  if (Address == ExtendedCmosIndexPort || Address == ExtendedCmosDataPort) gStandIns.CmosWrites += unsigned(Count);
  auto* Bytes = static_cast<const uint8_t*>(Buffer);
  for (UINTN I = 0; I < Count; ++I) OutPort8(uint16_t(Address), Bytes[I]);
  return EFI_SUCCESS;
}

// Fills both memory slots of gCpuIo, so a memory access gets an error status instead of a jump
// through a null pointer.
EFI_STATUS EFIAPI MemUnsupported(EFI_CPU_IO_PROTOCOL*, uint32_t, uint64_t, UINTN, void*) { return EFI_UNSUPPORTED; }

EFI_CPU_IO_PROTOCOL gCpuIo = {{MemUnsupported, MemUnsupported}, {IoRead, IoWrite}};

EFI_STATUS EFIAPI SendIpmiCommand(IpmiTransportProtocol*, uint8_t NetFunction, uint8_t, uint8_t Command,
                                  uint8_t* RequestData, uint8_t RequestDataSize, uint8_t* ResponseData,
                                  uint8_t* ResponseDataSize) {
  // Recorded before the response buffer is checked, so a request refused below still shows up.
  // Once the record is full, later requests are answered but not stored.
  if (gStandIns.IpmiCount < MaxIpmiRequests)
    gStandIns.Ipmi[gStandIns.IpmiCount++] = IpmiRequest{NetFunction, Command, RequestDataSize,
                                                        RequestDataSize && RequestData ? RequestData[0] : uint8_t(0)};
  if (ResponseData == nullptr || ResponseDataSize == nullptr || *ResponseDataSize < 1) return EFI_BUFFER_TOO_SMALL;
  // A board whose front-panel buttons are all enabled: Get Chassis Status answers
  // power on, no disables; every other command completes with code 0 alone.
  const uint8_t ChassisStatus[] = {0x00, 0x01, 0x00, 0x00, 0x00};
  bool Status = NetFunction == 0x00 && Command == 0x01;
  uint8_t Length = Status ? uint8_t(sizeof ChassisStatus) : uint8_t(1);
  // A short buffer gets a cut answer and still succeeds: with room for 3 bytes, the 5-byte chassis
  // status yields 3 and the size is set to 3.
  if (*ResponseDataSize < Length) Length = *ResponseDataSize;
  for (uint8_t I = 0; I < Length; ++I) ResponseData[I] = Status ? ChassisStatus[I] : 0;
  *ResponseDataSize = Length;
  return EFI_SUCCESS;
}

IpmiTransportProtocol gIpmi = {nullptr, SendIpmiCommand};

EFI_STATUS EFIAPI ShowMessage(const CHAR16* Message) {
  ++gStandIns.MessageCount;
  unsigned I = 0;
  // Copies at most 127 characters, leaving index 127 for the terminator. A null message is counted
  // and stored as empty text.
  for (; Message != nullptr && Message[I] != 0 && I + 1 < 128; ++I) gStandIns.LastMessage[I] = Message[I];
  gStandIns.LastMessage[I] = 0;
  return EFI_SUCCESS;
}

BootMessageProtocol gBootMessage = {nullptr, ShowMessage};

}  // namespace

EFI_STATUS InstallCpuIo() {
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &EFI_CPU_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gCpuIo);
}

EFI_STATUS InstallIpmiAndBootMessage() {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &IPMI_TRANSPORT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gIpmi);
  if (EFI_ERROR(Status)) return Status;
  // Clearing the handle makes the core create a new one; otherwise this protocol would join the
  // IPMI transport's handle.
  Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &BOOT_MESSAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gBootMessage);
}
