// "core": which generation of protocols the platform publishes.
#include "sim/platform/config_parsers.h"

namespace sim {

CoreConfig ParseCoreConfig(const ProfileReader& R, const Json& Profile) {
  CoreConfig C;
  if (!Profile.contains("core")) return C;
  const Json& Core = Profile["core"];
  R.Keys(Core, "core", {"protocols"});
  if (!Core.contains("protocols")) return C;
  // One text serves both failures: a value that is not a string, and a string that matches none of
  // the three names.
  const std::string Problem = "expected \"framework\", \"current\" or \"both\"";
  std::string Protocols = R.String(Core["protocols"], "core.protocols", Problem);
  // The match is exact and case-sensitive, so "Both" is refused instead of falling back to the
  // default.
  if (Protocols == "framework")
    C.Protocols = ProtocolGeneration::Framework;
  else if (Protocols == "current")
    C.Protocols = ProtocolGeneration::Current;
  else if (Protocols == "both")
    C.Protocols = ProtocolGeneration::Both;
  else
    R.Fail("core.protocols", Problem);
  return C;
}

}  // namespace sim
