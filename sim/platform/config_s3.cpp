// "s3": sleep-resume cycles after each boot.
#include "sim/platform/config_parsers.h"

namespace sim {

// A cycle costs a board's power-on; the behaviour repeats from the second on.
constexpr unsigned kMaxS3Cycles = 16;

S3Config ParseS3Config(const ProfileReader& R, const Json& Profile) {
  S3Config C;
  if (!Profile.contains("s3")) return C;
  const Json& S = Profile["s3"];
  R.Keys(S, "s3", {"cycles"});
  if (S.contains("cycles")) {
    uint64_t Cycles = R.U64(S["cycles"], "s3.cycles");
    if (Cycles > kMaxS3Cycles) R.Fail("s3.cycles", "at most " + std::to_string(kMaxS3Cycles) + " cycles");
    C.Cycles = unsigned(Cycles);
  }
  return C;
}

}  // namespace sim
