/*
 * Publishes a policy whose Graphics pointer leads to a member of the same object, or is null
 * without GraphicsConfig, so the object must not move once built.
 */
#include "sim/platform/system_agent_policy.h"

namespace sim {

SystemAgentPolicy::SystemAgentPolicy(Platform& P, const SystemAgentPolicyConfig& Config) {
  Policy.Revision = Config.Revision;
  Graphics.Revision = 1;
  Graphics.Size = sizeof Graphics;
  Graphics.VbtAddress = InitialVbtAddress = Config.VbtAddress;
  Graphics.VbtSize = InitialVbtSize = Config.VbtSize;
  Policy.Graphics = Config.GraphicsConfig ? &Graphics : nullptr;
  P.Core().ExposeRecord(&Graphics, sizeof Graphics);
  P.Core().InstallPlatformProtocol(SYSTEM_AGENT_POLICY_PROTOCOL_GUID, &Policy);
}

}  // namespace sim
