// "cmos": the extended bank at first power-on.
#include "sim/profile/config_parsers.h"

namespace sim {

// The bank starts as zeros, so an index the profile leaves out holds 0, as does the whole bank
// without the key.
CmosConfig ParseCmosConfig(const ProfileReader& R, const Json& Profile) {
  CmosConfig C;
  if (!Profile.contains("cmos")) return C;
  const Json& Cmos = Profile["cmos"];
  if (!Cmos.is_object()) R.Fail("cmos", "expected an object of \"index\": value");
  R.AtMost(Cmos, "cmos", C.Bank.size(), "bytes, the extended bank's size");
  for (auto It = Cmos.begin(); It != Cmos.end(); ++It) {
    std::string Path = "cmos." + It.key();
    uint64_t Index = R.KeyU64(It.key(), Path);
    uint64_t Value = R.U64(*It, Path);
    // Must precede the store below, which is unchecked: 0x7F is the last index, 0x80 is refused.
    if (Index >= C.Bank.size()) R.Fail(Path, "the extended bank has indexes 0 to 0x7F");
    if (Value > 0xFF) R.Fail(Path, "a CMOS byte is 0 to 0xFF");
    C.Bank[Index] = uint8_t(Value);
  }
  return C;
}

}  // namespace sim
