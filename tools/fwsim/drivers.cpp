// The driver images fwsim dispatches, in dependency order.
#include "tools/fwsim/report.h"

#ifdef FWSIM_HAS_CORETUNE
#include "coretune/coretune.h"
#endif

namespace fwsim {

const std::vector<DriverImage>& DriverImages() {
  static const std::vector<DriverImage> Images = {
#ifdef FWSIM_HAS_CORETUNE
      {"CoreTuneDxe", CoreTuneDxeEntry, [] { gCoreTune = {}; }, {PmPolicyProtocolGuid}},
#endif
  };
  return Images;
}

}  // namespace fwsim
