// VideoTableDxe: its policy protocol on its image handle, and the VBT handed to
// the system-agent policy from the firmware volume.
#include "interfaces/videotable/gop_policy.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "tools/uefi_harness/harness.h"

// Finds GopPolicyProtocol on the driver's own image handle and leaves at once without it, because
// the later checks call through it. The caller's Vbt and VbtSize are the reference: first the
// buffer in the graphics policy is compared with them, then the one a fresh GetVideoTable call
// returns.
void CheckVideoTable(EFI_HANDLE Image, const GraphicsConfig* Graphics, const void* Vbt, UINTN VbtSize) {
  GopPolicyProtocol* Gop = nullptr;
  if (!CheckValue("GopPolicyProtocol on the image handle",
                  gBS->HandleProtocol(Image, &GOP_POLICY_PROTOCOL_GUID, (void**)&Gop), EFI_SUCCESS))
    return;
  CheckValue("GopPolicyProtocol revision", Gop->Revision, GopPolicyProtocolRevision);
  CheckValue("GetLidState", Gop->GetLidState(nullptr), EFI_UNSUPPORTED);

  Print("harness: VBT address ");
  PrintHex(Graphics->VbtAddress);
  Print(" size ");
  PrintDec(Graphics->VbtSize);
  PrintLine("");
  CheckValue("VBT size in the system-agent policy", Graphics->VbtSize, VbtSize);
  Check("VBT in the system-agent policy holds the file's bytes",
        Graphics->VbtAddress != 0 && VbtSize != 0 &&
            SameBytes(reinterpret_cast<const void*>(Graphics->VbtAddress), Vbt, VbtSize));

  EFI_PHYSICAL_ADDRESS Address = 0;
  uint32_t Size = 0;
  if (CheckValue("GetVideoTable after start-up", Gop->GetVideoTable(&Address, &Size), EFI_SUCCESS)) {
    CheckValue("GetVideoTable size", Size, VbtSize);
    // The address must differ from the policy's as well as lead to the same bytes, so handing the
    // start-up buffer out again fails.
    Check("GetVideoTable reads a new copy", Address != 0 && Address != Graphics->VbtAddress &&
                                                SameBytes(reinterpret_cast<const void*>(Address), Vbt, Size));
  }
}
