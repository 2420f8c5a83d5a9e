#include "sim/platform/system_agent_policy.h"

namespace sim {

void AttachSystemAgentPolicy(Platform& P) {
  const Profile& Prof = P.BoardProfile();
  if (!Prof.Data.contains("system_agent_policy")) return;
  const Json& Sa = Prof.Data["system_agent_policy"];
  CheckKeys(Prof, Sa, "system_agent_policy", {"revision", "graphics_config", "vbt_address", "vbt_size"});
  auto& C = P.Add(std::make_unique<SystemAgentPolicy>());
  auto Number = [&](const char* Key, uint64_t Default, uint64_t Max) {
    if (!Sa.contains(Key)) return Default;
    uint64_t V = ProfileNumber(Prof, Sa[Key], std::string("system_agent_policy.") + Key);
    if (V > Max) ThrowProfileError(Prof, std::string("system_agent_policy.") + Key, "too large for its field");
    return V;
  };
  C.Policy.Revision = uint8_t(Number("revision", 1, 0xFF));
  C.Graphics.Revision = 1;
  C.Graphics.Size = sizeof C.Graphics;
  C.Graphics.VbtAddress = C.InitialVbtAddress = Number("vbt_address", 0, ~0ull);
  C.Graphics.VbtSize = C.InitialVbtSize = uint32_t(Number("vbt_size", 0, 0xFFFFFFFF));
  // "graphics_config": false publishes the policy without its graphics record.
  C.Policy.Graphics = Number("graphics_config", 1, 1) ? &C.Graphics : nullptr;
  P.Core().InstallPlatformProtocol(SystemAgentPolicyProtocolGuid, &C.Policy);
}

}  // namespace sim
