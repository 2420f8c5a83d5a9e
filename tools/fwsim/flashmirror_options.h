// fwsim options of the flash mirror: how many boots to run and where the final
// flash image goes. Set by main.cpp, read by the boot loop and the report.
#pragma once

#include <string>

namespace fwsim {

// Boots to run whether or not a reset asks for the next one (0: until no reset).
extern int RequestedBoots;
// Where the flash part's contents are written after every boot (empty: nowhere).
extern std::string FlashImageOut;

}  // namespace fwsim
