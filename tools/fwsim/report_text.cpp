// Values as the report writes them.
#include <cstdio>

#include "tools/fwsim/report.h"

namespace fwsim {

std::string StatusText(EFI_STATUS Status) { return sim::Hex(Status); }

std::string HexBytes(const uint8_t* Bytes, size_t Count, const char* Separator) {
  std::string Text;
  // Two hex digits and the terminating null.
  char Pair[3];
  for (size_t I = 0; I < Count; ++I) {
    // The separator precedes every byte but the first: 0A and FF with a space give "0A FF", and no
    // bytes give an empty string.
    if (I != 0) Text += Separator;
    std::snprintf(Pair, sizeof Pair, "%02X", Bytes[I]);
    Text += Pair;
  }
  return Text;
}

}  // namespace fwsim
