// "spi" and "smm": the SPI host controller, the SMM flash handler and the
// SMM-base protocol.
#include "sim/platform/config_parsers.h"

namespace sim {

// A missing "spi" object or a missing key leaves the defaults of SpiConfig, so a profile needs to
// name only what differs.
SpiConfig ParseSpiConfig(const ProfileReader& R, const Json& Profile) {
  SpiConfig C;
  if (!Profile.contains("spi")) return C;
  const Json& S = Profile["spi"];
  R.Keys(S, "spi", {"init_rejects", "absent"});
  if (S.contains("init_rejects")) C.InitRejects = R.Count(S["init_rejects"], "spi.init_rejects");
  if (S.contains("absent")) C.Absent = R.Flag(S["absent"], "spi.absent");
  return C;
}

// The three flags are read independently and no combination is refused, so a profile may ask for a
// handler while in_smm is false.
SmmConfig ParseSmmConfig(const ProfileReader& R, const Json& Profile) {
  SmmConfig C;
  if (!Profile.contains("smm")) return C;
  const Json& S = Profile["smm"];
  R.Keys(S, "smm", {"in_smm", "handler", "base_protocol"});
  if (S.contains("in_smm")) C.InSmm = R.Flag(S["in_smm"], "smm.in_smm");
  if (S.contains("handler")) C.Handler = R.Flag(S["handler"], "smm.handler");
  if (S.contains("base_protocol")) C.BaseProtocol = R.Flag(S["base_protocol"], "smm.base_protocol");
  return C;
}

}  // namespace sim
