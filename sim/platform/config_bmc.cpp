// "bmc": the BMC behind IpmiTransportProtocol.
#include "sim/platform/config_parsers.h"

namespace sim {

// Without a "bmc" object the defaults of BmcConfig stand, and a key that is left out keeps its own
// default.
BmcConfig ParseBmcConfig(const ProfileReader& R, const Json& Profile) {
  BmcConfig C;
  if (!Profile.contains("bmc")) return C;
  const Json& B = Profile["bmc"];
  R.Keys(B, "bmc", {"present", "front_panel_disables", "reports_front_panel"});
  if (B.contains("present")) C.Present = R.Flag(B["present"], "bmc.present");
  if (B.contains("front_panel_disables")) {
    // Read at 64 bits so that the range check sees the whole number: 0x10F is refused, where
    // narrowing first would turn it into 0x0F.
    uint64_t Disables = R.U64(B["front_panel_disables"], "bmc.front_panel_disables");
    if (Disables > 0x0F) R.Fail("bmc.front_panel_disables", "bits 3:0 only");
    C.FrontPanelDisables = uint8_t(Disables);
  }
  if (B.contains("reports_front_panel"))
    C.ReportsFrontPanel = R.Flag(B["reports_front_panel"], "bmc.reports_front_panel");
  return C;
}

}  // namespace sim
