// "faults": an allocation that fails and protocols the core does not find.
#include "sim/platform/config_parsers.h"

namespace sim {

FaultsConfig ParseFaultsConfig(const ProfileReader& R, const Json& Profile) {
  FaultsConfig C;
  if (!Profile.contains("faults")) return C;
  const Json& F = Profile["faults"];
  R.Keys(F, "faults", {"fail_allocation", "absent_protocols"});
  if (F.contains("fail_allocation")) C.FailAllocation = R.U64(F["fail_allocation"], "faults.fail_allocation");
  if (F.contains("absent_protocols")) {
    const Json& List = F["absent_protocols"];
    if (!List.is_array()) R.Fail("faults.absent_protocols", "expected a list of GUIDs");
    // The drivers look for a few dozen protocols; a longer list names nothing more.
    R.AtMost(List, "faults.absent_protocols", 256, "protocols");
    for (const Json& G : List)
      C.AbsentProtocols.push_back(
          R.Guid(G, "faults.absent_protocols", "expected GUIDs as \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\""));
  }
  return C;
}

}  // namespace sim
