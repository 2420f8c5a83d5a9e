// fwsim policy-ffs: a board profile's policy as BoardPolicyDxe's FFS file (its
// dependency expression, image and name, then the policy blob in a raw
// section), or as the blob alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/profile/profile.h"

namespace fwsim {

// The blob of the profile's "policy" and "system_agent_policy"; throws
// ProfileError for a malformed profile or one without a policy.
std::vector<uint8_t> PolicyBlob(const sim::Profile& Profile);
// The board policy driver's file: the module's description, Image as its PE32
// section, Blob as its raw section.
std::vector<uint8_t> PolicyDriverFile(const std::vector<uint8_t>& Image, const std::vector<uint8_t>& Blob);

int PolicyFfsMain(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr);

}  // namespace fwsim
