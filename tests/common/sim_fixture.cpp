/*
 * Parses profile text into a platform in the requested machine state, and supplies the text of a
 * small one-thread profile with two PCI devices.
 */
#include "tests/common/sim_fixture.h"

namespace simtest {

std::unique_ptr<sim::Platform> MakePlatform(const std::string& ProfileJson, sim::MachineState State) {
  sim::Profile P = sim::ParseProfile(ProfileJson, "test-profile.json");
  return std::make_unique<sim::Platform>(P, State);
}

std::string MinimalProfile() {
  return R"({"name": "minimal", "cpu": {"threads": 1},
             "pci": {"0:0.0": {"0x48": "0xFED10001", "0x60": "0xF8000001"}, "0:31.0": {"0x40": "0x401"}}})";
}

}  // namespace simtest
