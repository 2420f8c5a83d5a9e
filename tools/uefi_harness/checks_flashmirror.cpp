// FlashMirrorDxe's backup request across a real cold reset: request 1 becomes
// request 2 in the firmware's non-volatile store and the machine resets; the
// next boot finds request 2 and runs the mirror steps the guest allows.
#include "interfaces/flashmirror/backup_variables.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "tools/uefi_harness/harness.h"

namespace {

const CHAR16 RequestName[] = u"UpdateBackupBIOSImage";
const CHAR16 IdentifyName[] = u"BIOSBootIdentify";

RegionMirrorProtocol* LocateMirror() {
  RegionMirrorProtocol* Mirror = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&REGION_MIRROR_PROTOCOL_GUID, nullptr, (void**)&Mirror))) return nullptr;
  return Mirror;
}

BiosBootIdentifyRecord MakeIdentify() {
  BiosBootIdentifyRecord R{};
  R.Header = 0x5A;
  for (unsigned I = 0; I < sizeof R.PrimaryImageId; ++I) R.PrimaryImageId[I] = uint8_t(0x40 + I);
  return R;
}

}  // namespace

void RunBackupRequestFirstBoot() {
  RegionMirrorProtocol* Mirror = LocateMirror();
  if (!Check("RegionMirrorProtocol located", Mirror != nullptr)) return;
  uint8_t Request = MirrorAfterReset;
  CheckValue("request 1 stored",
             gRT->SetVariable(RequestName, &BACKUP_REQUEST_VARIABLE_GUID, BackupVariableAttributes, 1, &Request),
             EFI_SUCCESS);
  BiosBootIdentifyRecord Identify = MakeIdentify();
  CheckValue("BIOSBootIdentify stored",
             gRT->SetVariable(IdentifyName, &BIOS_BOOT_IDENTIFY_VARIABLE_GUID, BackupVariableAttributes,
                              sizeof Identify, &Identify),
             EFI_SUCCESS);
  CheckValue("ProcessBackupRequest with request 1", Mirror->ProcessBackupRequest(), EFI_SUCCESS);
  CheckValue("no IPMI request for request 1", gStandIns.IpmiCount, 0);
  PrintLine("harness: FinishBackupRequest with request 1, expecting a cold reset");
  SaveProgress(1);
  Mirror->FinishBackupRequest();
}

void CheckBackupRequestSecondBoot() {
  uint8_t Request = 0;
  UINTN Size = sizeof Request;
  uint32_t Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(RequestName, &BACKUP_REQUEST_VARIABLE_GUID, &Attributes, &Size, &Request);
  CheckValue("request variable read after the reset", Status, EFI_SUCCESS);
  CheckValue("request after the reset", Request, MirrorNow);
  CheckValue("request variable attributes", Attributes, BackupVariableAttributes);

  RegionMirrorProtocol* Mirror = LocateMirror();
  if (!Check("RegionMirrorProtocol located", Mirror != nullptr)) return;
  // The guest has no SPI controller protocol, so the mirror stops at its first
  // region; the steps around it still run.
  CheckValue("ProcessBackupRequest with request 2", Mirror->ProcessBackupRequest(), EFI_SUCCESS);
  // Status queries around it are the driver's affair; the button settings are what count.
  uint8_t Settings[MaxIpmiRequests];
  unsigned SettingCount = 0;
  for (unsigned I = 0; I < gStandIns.IpmiCount; ++I)
    if (gStandIns.Ipmi[I].NetFunction == 0x00 && gStandIns.Ipmi[I].Command == 0x0A && gStandIns.Ipmi[I].DataSize == 1)
      Settings[SettingCount++] = gStandIns.Ipmi[I].Data0;
  Check("front panel locked, then unlocked, around the mirror",
        SettingCount == 2 && Settings[0] == 0x07 && Settings[1] == 0x00);

  // The mirror cannot succeed here; the record is rewritten all the same, its
  // backup image ID taking the primary's.
  BiosBootIdentifyRecord Identify{};
  Size = sizeof Identify;
  Status = gRT->GetVariable(IdentifyName, &BIOS_BOOT_IDENTIFY_VARIABLE_GUID, &Attributes, &Size, &Identify);
  BiosBootIdentifyRecord Original = MakeIdentify();
  Check("BIOSBootIdentify keeps its header and primary image ID",
        !EFI_ERROR(Status) && Size == sizeof Identify &&
            SameBytes(&Identify, &Original, offsetof(BiosBootIdentifyRecord, BackupImageId)));
  CheckValue("BIOSBootIdentify attributes", Attributes, BackupVariableAttributes);
  BiosBootIdentifyRecord Rewritten = Original;
  CopyMemory(Rewritten.BackupImageId, Rewritten.PrimaryImageId, sizeof Rewritten.BackupImageId);
  Check("BIOSBootIdentify rewritten after the failed mirror", SameBytes(&Identify, &Rewritten, sizeof Identify));

  CheckValue("FinishBackupRequest after a failed mirror", Mirror->FinishBackupRequest(), EFI_SUCCESS);
  CheckValue("no success message after a failed mirror", gStandIns.MessageCount, 0);
  Size = sizeof Request;
  Request = 0;
  gRT->GetVariable(RequestName, &BACKUP_REQUEST_VARIABLE_GUID, nullptr, &Size, &Request);
  CheckValue("request kept for the next boot", Request, MirrorNow);

  gRT->SetVariable(RequestName, &BACKUP_REQUEST_VARIABLE_GUID, 0, 0, nullptr);
  gRT->SetVariable(IdentifyName, &BIOS_BOOT_IDENTIFY_VARIABLE_GUID, 0, 0, nullptr);
}
