// The driver images fwsim dispatches, in dependency order.
#include "tools/fwsim/report.h"

#ifdef FWSIM_HAS_CORETUNE
#include "coretune/coretune.h"
#endif
#ifdef FWSIM_HAS_FLASHMIRROR
#include "flashmirror/flashmirror.h"
#endif
#ifdef FWSIM_HAS_VIDEOTABLE
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/framework/firmware_volume.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "videotable/videotable.h"
#endif

namespace fwsim {

// The list is built on the first call and shared afterwards; a driver whose macro is undefined has
// no entry. Each lambda puts that driver's global state back to its starting value, since globals
// outlive a boot within one process. FlashMirrorDxe takes its starting value from a function
// instead of empty braces.
const std::vector<DriverImage>& DriverImages() {
  static const std::vector<DriverImage> Images = {
#ifdef FWSIM_HAS_CORETUNE
      {"CoreTuneDxe", CoreTuneDxeEntry, [] { gCoreTune = {}; }, {PmPolicyProtocolGuid}},
#endif
#ifdef FWSIM_HAS_FLASHMIRROR
      {"FlashMirrorDxe", FlashMirrorDxeEntry, [] { gFlashMirror = FlashMirrorStateAtLoad(); }, {}},
#endif
#ifdef FWSIM_HAS_VIDEOTABLE
      {"VideoTableDxe", VideoTableDxeEntry, [] { gVideoTable = {}; },
       {EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, SystemAgentPolicyProtocolGuid}},
#endif
  };
  return Images;
}

}  // namespace fwsim
