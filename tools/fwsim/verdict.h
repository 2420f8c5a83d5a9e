// The verdict of one boot: each driver's outcome, the locks, the flash write
// path, the faults and the S3 replay as items that passed or failed, plus
// warnings against good practice. It is read from the boot's report object
// alone, so the text, the JSON and the page say the same.
#pragma once

#include <string>

#include "tools/fwsim/report.h"

namespace fwsim {

// {"ok", "items": [{"item", "outcome", "ok", "detail"}], "warnings": [{"kind", "text"}]}
Json BootVerdict(const Json& Boot);

// The summary line at the top of a boot's text, then one line per warning.
std::string VerdictText(const Json& Verdict);

// The signature classes the drivers are written for (CpuSignature AND 0x0FFF0FF0).
bool KnownSignatureClass(uint32_t CpuSignature);

}  // namespace fwsim
