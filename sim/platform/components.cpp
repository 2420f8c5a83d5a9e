#include "sim/platform/platform.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/mp_services.h"
#include "sim/platform/pm_policy.h"

namespace sim {

// One line per platform component; each reads its own profile keys.
void AttachPlatformComponents(Platform& P) {
  (void)P;
  AttachPmPolicy(P);
  AttachMpServices(P);
  AttachBootScriptSave(P);
}

}  // namespace sim
