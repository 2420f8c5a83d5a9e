// "system_agent_policy": the policy record and its graphics record.
#include "sim/platform/config_parsers.h"

namespace sim {

// An absent key gives nullopt, while an empty object gives a record filled with defaults.
std::optional<SystemAgentPolicyConfig> ParseSystemAgentPolicyConfig(const ProfileReader& R, const Json& Profile) {
  if (!Profile.contains("system_agent_policy")) return std::nullopt;
  const Json& Sa = Profile["system_agent_policy"];
  R.Keys(Sa, "system_agent_policy", {"revision", "graphics_config", "vbt_address", "vbt_size"});
  const std::string TooWide = "too large for its field";
  auto Path = [](const char* Key) { return std::string("system_agent_policy.") + Key; };
  SystemAgentPolicyConfig C;
  if (Sa.contains("revision")) C.Revision = R.U8(Sa["revision"], Path("revision"), TooWide);
  if (Sa.contains("vbt_address")) C.VbtAddress = R.U64(Sa["vbt_address"], Path("vbt_address"));
  if (Sa.contains("vbt_size")) C.VbtSize = R.U32(Sa["vbt_size"], Path("vbt_size"), TooWide);
  if (Sa.contains("graphics_config")) {
    const Json& Present = Sa["graphics_config"];
    // A number gets past this line only as 0 or 1. The boolean test comes first so that R.U64 is
    // not asked to read true or false; a 2 is reported as too large before R.Flag sees it.
    if (!Present.is_boolean() && R.U64(Present, Path("graphics_config")) > 1) R.Fail(Path("graphics_config"), TooWide);
    C.GraphicsConfig = R.Flag(Present, Path("graphics_config"));
  }
  return C;
}

}  // namespace sim
