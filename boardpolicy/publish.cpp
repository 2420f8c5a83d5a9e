// The entry point: the blob's records laid out as their consumers read them,
// and both protocols installed together, or nothing at all.
#include "boardpolicy/board_policy.h"
#include "fwsupport/services.h"

// Turns a checked blob into live protocol records. The entry point reads and checks the section,
// Publish has the two LayOut functions copy it into gBoardPolicy, and the installed interfaces
// point there. Nothing published refers to the section buffer, so it can be freed whether or not
// publishing worked.
BoardPolicyState gBoardPolicy;

namespace {

void LayOutPmPolicy(const BoardPolicyBlob& Blob) {
  BoardPolicyState& S = gBoardPolicy;
  const BoardPolicyPmSettings& Pm = Blob.Pm;
  S.FunctionEnables = Blob.FunctionEnables;
  S.CustomRatios = Blob.CustomRatios;
  S.PowerLimits = Blob.PowerLimits;
  S.CtdpSettings = Blob.CtdpSettings;
  S.ThermalSettings = Blob.ThermalSettings;
  for (unsigned I = 0; I < 4; ++I) S.TurboRatioLimits[I] = Pm.TurboRatioLimits[I];
  S.LockSettings = Pm.LockSettings;

  // These pointers aim at the copies made above, not into Blob, whose memory is gone once the
  // entry point returns.
  PmPolicyConfig& C = S.PmConfig;
  C.FunctionEnables = &S.FunctionEnables;
  C.CustomRatios = &S.CustomRatios;
  C.PowerLimits = &S.PowerLimits;
  C.ResumeSwSmiValue = Pm.ResumeSwSmiValue;
  C.TurboRatioLimits = S.TurboRatioLimits;
  C.LockSettings = &S.LockSettings;
  C.CtdpSettings = &S.CtdpSettings;
  C.PackageCStateLimit = Pm.PackageCStateLimit;
  for (unsigned I = 0; I < 6; ++I) {
    C.CStateLatencyUnit[I] = Pm.CStateLatencyUnit[I];
    C.CStateLatency[I] = Pm.CStateLatency[I];
  }
  C.AdjustSign = Pm.AdjustSign;
  C.AdjustMagnitude = Pm.AdjustMagnitude;
  C.Command09Mode = Pm.Command09Mode;
  C.ThermalSettings = &S.ThermalSettings;
  C.PowerValueUnit = Pm.PowerValueUnit;
  C.Mailbox27Setting = Pm.Mailbox27Setting;
  S.PmPolicy.Revision = Pm.Revision;
  S.PmPolicy.Config = &C;
}

// The producer's own fields: the policy's revision first; the graphics record's
// revision and size before the table address and size.
void LayOutSaPolicy(const BoardPolicySaSettings& Sa) {
  BoardPolicyState& S = gBoardPolicy;
  S.SaPolicy.ProducerFields[0] = Sa.Revision;
  uint32_t Fields[2] = {BoardPolicyGraphicsRevision, uint32_t(sizeof(GraphicsConfig))};
  // Copied as raw bytes: the revision lands at offset 0, the record size at offset 4.
  BootServices()->CopyMem(S.Graphics.ProducerFields, Fields, sizeof Fields);
  S.Graphics.VbtAddress = Sa.VbtAddress;
  S.Graphics.VbtSize = Sa.VbtSize;
  // With Graphics zero the record is still filled, but consumers see a null pointer and cannot
  // reach it.
  S.SaPolicy.Graphics = Sa.Graphics != 0 ? &S.Graphics : nullptr;
}

EFI_STATUS Publish(const BoardPolicyBlob& Blob) {
  LayOutPmPolicy(Blob);
  // A null handle makes the install create a new one, which carries both protocols.
  EFI_HANDLE Handle = nullptr;
  // Without a system agent part, SaPolicy and Graphics stay zero and only the PM policy is
  // installed.
  if (Blob.Sa.Present == 0)
    return BootServices()->InstallMultipleProtocolInterfaces(&Handle, &PM_POLICY_PROTOCOL_GUID, &gBoardPolicy.PmPolicy,
                                                             nullptr);
  LayOutSaPolicy(Blob.Sa);
  // If either interface is refused, this call removes what it had already installed.
  return BootServices()->InstallMultipleProtocolInterfaces(&Handle, &PM_POLICY_PROTOCOL_GUID, &gBoardPolicy.PmPolicy,
                                                           &SYSTEM_AGENT_POLICY_PROTOCOL_GUID, &gBoardPolicy.SaPolicy,
                                                           nullptr);
}

}  // namespace

// An error leaves nothing installed, and the core may unload the image.
extern "C" EFI_STATUS EFIAPI BoardPolicyDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Needed first: the functions below take the services from BootServices() and ImageHandle(), not
  // from parameters.
  KeepServiceTables(ImageHandle, SystemTable);
  void* Section = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadPolicySection(&Section, &Size);
  if (EFI_ERROR(Status)) return Status;
  Status = CheckPolicyBlob(Section, Size);
  // The cast relies on the check having proved size and layout; a failed check skips Publish but
  // still reaches FreePool.
  if (!EFI_ERROR(Status)) Status = Publish(*static_cast<const BoardPolicyBlob*>(Section));
  BootServices()->FreePool(Section);
  return Status;
}
