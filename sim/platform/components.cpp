/*
 * Attaches the platform's components by calling one attach function after another in a fixed
 * order. All of them receive the same Platform, so a component attached later can find what
 * earlier ones have already put there; a new component needs its own call here.
 */
#include "sim/platform/platform.h"
#include "sim/platform/acpi.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/system_agent_policy.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/mp_services.h"
#include "sim/platform/pm_policy.h"
#include "sim/platform/pch_spi.h"
#include "sim/platform/cpu_io.h"
#include "sim/platform/bmc.h"
#include "sim/platform/boot_message.h"
#include "sim/platform/variables.h"

namespace sim {

// One line per platform component; each reads its own profile keys.
void AttachPlatformComponents(Platform& P) {
  (void)P;
  AttachPmPolicy(P);
  AttachMpServices(P);
  AttachBootScriptSave(P);
  AttachFirmwareVolumes(P);
  AttachSystemAgentPolicy(P);
  AttachAcpi(P);
  AttachProfileVariables(P);
  AttachCpuIo(P);
  AttachPchSpi(P);
  AttachBmc(P);
  AttachBootMessageConsole(P);
}

}  // namespace sim
