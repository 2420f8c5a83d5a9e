// GUIDs as profiles, reports and the packaging tool write them:
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hex.
#pragma once

#include <string>

#include "interfaces/uefi/base.h"

namespace sim {

std::string GuidToString(const EFI_GUID& G);
// Reads that form, with or without braces; false for anything else.
bool ParseGuid(const std::string& Text, EFI_GUID& Guid);

}  // namespace sim
