// A small fixture: a Platform built from profile text (or a built-in name),
// made the active board and core for the code under test.
#pragma once

#include <memory>
#include <string>

#include "sim/platform/platform.h"

namespace simtest {

// Profile text; "extends" may name a built-in profile.
std::unique_ptr<sim::Platform> MakePlatform(const std::string& ProfileJson, sim::MachineState State = {});
// A bare board: 1 thread, host bridge with PCIEXBAR at 0xF8000000, ACPI base 0x400.
std::string MinimalProfile();

}  // namespace simtest
