// The NVS area as acpiexec takes it: an initialization file (acpiexec -fi)
// giving each named field of the CPU SSDT's PNVS region the value the area
// held at the end of the boot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwsim {

// "\SCOPE.NAME 0xVALUE" lines for every named field of the Field list over
// Region in Table (an AML table); empty when the table has no such list.
// Fields wider than 64 bits or beyond the area's bytes are left out.
std::string NvsInitFile(const std::vector<uint8_t>& Table, const std::string& Region,
                        const std::vector<uint8_t>& Area);

}  // namespace fwsim
