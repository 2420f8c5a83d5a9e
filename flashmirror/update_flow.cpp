// Update flow: publishes RegionMirrorProtocol; a later caller runs its two
// functions, which turn a pending backup request into a cold reset or into a
// verified mirror of the four regions, then withdraw it.
#include "flashmirror/flashmirror.h"
#include "flashmirror/records.h"
#include "flashmirror/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"
#include "interfaces/flashmirror/backup_regions.h"
#include "interfaces/flashmirror/backup_variables.h"
#include "interfaces/flashmirror/boot_message.h"
#include "interfaces/flashmirror/ipmi_transport.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "interfaces/framework/cpu_io.h"
#include "interfaces/uefi/system_table.h"

RegionMirrorProtocol gRegionMirrorProtocol = {ProcessBackupRequest, FinishBackupRequest};

static const CHAR16 BackupRequestName[] = u"UpdateBackupBIOSImage";
static const CHAR16 BootIdentifyName[] = u"BIOSBootIdentify";
static const CHAR16 SuccessMessage[] = u"Updated Backup BIOS region Successfully!!!";

extern "C" EFI_STATUS EFIAPI FlashMirrorDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  KeepServiceTables(ImageHandle, SystemTable);
  LoadSpiInitTables();
  EFI_HANDLE Handle = nullptr;
  BootServices()->InstallProtocolInterface(&Handle, &REGION_MIRROR_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           &gRegionMirrorProtocol);
  return EFI_SUCCESS;
}

// Null when absent: the CMOS half of the request is then out of reach.
static EFI_CPU_IO_PROTOCOL* LocateCpuIo() {
  EFI_CPU_IO_PROTOCOL* CpuIo = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_CPU_IO_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&CpuIo))))
    return nullptr;
  return CpuIo;
}

static uint8_t ReadCmos(EFI_CPU_IO_PROTOCOL* CpuIo, uint8_t Index) {
  uint8_t Value = 0;
  CpuIo->Io.Write(CpuIo, EfiCpuIoWidthUint8, CMOS_EXT_INDEX_PORT, 1, &Index);
  CpuIo->Io.Read(CpuIo, EfiCpuIoWidthUint8, CMOS_EXT_DATA_PORT, 1, &Value);
  return Value;
}

static EFI_STATUS WriteCmosRequest(EFI_CPU_IO_PROTOCOL* CpuIo, uint8_t Value) {
  if (CpuIo == nullptr) return EFI_NOT_FOUND;
  uint8_t Index = CMOS_REQUEST_VALUE;
  CpuIo->Io.Write(CpuIo, EfiCpuIoWidthUint8, CMOS_EXT_INDEX_PORT, 1, &Index);
  return CpuIo->Io.Write(CpuIo, EfiCpuIoWidthUint8, CMOS_EXT_DATA_PORT, 1, &Value);
}

static EFI_STATUS WriteBackupRequest(uint8_t Value) {
  return RuntimeServices()->SetVariable(BackupRequestName, &BACKUP_REQUEST_VARIABLE_GUID, BackupVariableAttributes,
                                        sizeof(Value), &Value);
}

// The variable wins whenever it can be read; the CMOS copy needs both signatures.
static uint8_t ReadBackupRequest(EFI_CPU_IO_PROTOCOL* CpuIo) {
  uint8_t Value = NoBackupRequest;
  UINTN Size = sizeof(Value);
  if (RuntimeServices()->GetVariable(BackupRequestName, &BACKUP_REQUEST_VARIABLE_GUID, nullptr, &Size, &Value) ==
      EFI_SUCCESS) {
    gFlashMirror.RequestFromVariable = 1;
    return Value;
  }
  if (CpuIo == nullptr) return NoBackupRequest;
  // Indexes 0x50, 0x51 and 0x52, read in that order.
  uint8_t Bytes[3];
  for (uint8_t I = 0; I < 3; ++I) Bytes[I] = ReadCmos(CpuIo, uint8_t(CMOS_REQUEST_SIGNATURE_LOW + I));
  if (Bytes[0] != CMOS_SIGNATURE_LOW_VALUE || Bytes[2] != CMOS_SIGNATURE_HIGH_VALUE) return NoBackupRequest;
  return Bytes[1];
}

// The backup is to hold the primary image. A shorter record is stored back at
// full size, zero beyond what was read; a longer one is left alone.
static void RewriteBootIdentify() {
  BiosBootIdentifyRecord Record;
  ZeroBytes(&Record, sizeof(Record));
  UINTN Size = sizeof(Record);
  if (EFI_ERROR(
          RuntimeServices()->GetVariable(BootIdentifyName, &BIOS_BOOT_IDENTIFY_VARIABLE_GUID, nullptr, &Size, &Record)))
    return;
  CopyBytes(Record.BackupImageId, Record.PrimaryImageId, sizeof(Record.BackupImageId));
  RuntimeServices()->SetVariable(BootIdentifyName, &BIOS_BOOT_IDENTIFY_VARIABLE_GUID, BackupVariableAttributes,
                                 sizeof(Record), &Record);
}

// Locking disables the power-off, reset and diagnostic-interrupt buttons for the
// time of the mirror; unlocking enables every button.
void FrontPanelLock(bool Lock) {
  IpmiTransportProtocol* Ipmi = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&IPMI_TRANSPORT_PROTOCOL_GUID, nullptr,
                                               reinterpret_cast<void**>(&Ipmi))) ||
      Ipmi == nullptr)
    return;
  uint8_t Disables =
      Lock ? uint8_t(FRONT_PANEL_DISABLE_POWER_OFF | FRONT_PANEL_DISABLE_RESET | FRONT_PANEL_DISABLE_DIAGNOSTIC) : 0;
  uint8_t Response[8];
  uint8_t ResponseSize = 1;
  Ipmi->SendIpmiCommand(Ipmi, IPMI_NETFN_CHASSIS, 0, IPMI_CHASSIS_SET_FRONT_PANEL_ENABLES, &Disables, 1, Response,
                        &ResponseSize);
}

EFI_STATUS EFIAPI ProcessBackupRequest() {
  uint8_t Request = ReadBackupRequest(LocateCpuIo());
  if (Request == MirrorAfterReset) {
    gFlashMirror.BackupRebootPending = 1;
    return EFI_SUCCESS;
  }
  if (Request != MirrorNow) return EFI_SUCCESS;

  FrontPanelLock(true);
  // A region copied whose marker did not read back (a warning) lets the mirror
  // go on; the attempt fails once every region had its copy.
  EFI_STATUS Outcome = EFI_SUCCESS;
  for (const BackupRegionEntry* Entry = BackupRegionTable; Entry->Source.Address != 0; ++Entry) {
    EFI_STATUS Status = MirrorRegion(Entry->Source, Entry->Destination);
    if (Status != EFI_SUCCESS) Outcome = Status;
    if (EFI_ERROR(Status)) break;
  }
  if (Outcome == EFI_SUCCESS) gFlashMirror.BackupUpdateDone = 1;
  // Rewritten after a failed attempt too, so it names the primary image over a
  // backup that may hold only part of it. Nothing in the flash tells a complete
  // backup from that: the first marker is set once region 0's first block
  // verified, the last after region 3's loop even when a block failed, and
  // markers an earlier mirror set stay when nothing is written. Only the
  // request, still pending, says that the mirror has not succeeded.
  RewriteBootIdentify();
  FrontPanelLock(false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FinishBackupRequest() {
  if (gFlashMirror.BackupRebootPending == 1 && gFlashMirror.BackupUpdateDone == 0) {
    EFI_CPU_IO_PROTOCOL* CpuIo = LocateCpuIo();
    EFI_STATUS VariableStatus = WriteBackupRequest(MirrorNow);
    EFI_STATUS CmosStatus = WriteCmosRequest(CpuIo, MirrorNow);
    // Reset only when the next boot will read request 2; otherwise every boot would reset again.
    bool Rewritten = !EFI_ERROR(VariableStatus) || (!gFlashMirror.RequestFromVariable && !EFI_ERROR(CmosStatus));
    if (!Rewritten) return VariableStatus;
    RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  if (gFlashMirror.BackupUpdateDone == 0) return EFI_SUCCESS;

  EFI_CPU_IO_PROTOCOL* CpuIo = LocateCpuIo();
  BootMessageProtocol* Console = nullptr;
  EFI_STATUS Status =
      BootServices()->LocateProtocol(&BOOT_MESSAGE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&Console));
  if (EFI_ERROR(Status)) return Status;
  if (Console == nullptr) return EFI_NOT_FOUND;
  CHAR16 Message[256];
  WideStrCopy(Message, SuccessMessage);
  Console->ShowMessage(Message);
  RuntimeServices()->SetVariable(BackupRequestName, &BACKUP_REQUEST_VARIABLE_GUID, 0, 0, nullptr);
  WriteCmosRequest(CpuIo, NoBackupRequest);
  return EFI_SUCCESS;
}
