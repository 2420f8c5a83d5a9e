// --set KEY=VALUE: a change to the merged profile before it is parsed, so the
// profile's own checks and messages apply to it as to a line of the file.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/profile/profile.h"

namespace sim {

// A --set argument that cannot be applied (no '=', an empty key, a path
// through something that is not an object or list).
struct SetOptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SetOption {
  std::string Argument;  // as given, for messages
  std::string KeyPath;   // the path as the profile's messages write it
};

// Applies one "KEY=VALUE" to Data. The key is a dotted path as in the
// profile's messages (policy.PmPowerLimitSettings.PowerLimit1); a key that
// itself holds a dot ("0:31.0", "0x4.3") is matched as it stands in the
// profile, or written in brackets (pci.[0:2.0].0x10). A list element is
// named by its index; the index one past the end appends. VALUE is JSON
// when it parses as JSON, otherwise a string.
SetOption ApplySetOption(Json& Data, const std::string& Argument);

// Applies every option in order and reads the result again as a profile, so
// that an unknown top-level key gets the profile's message; the blocks check
// their own keys and types when the board is built. Applied lists the options
// as they were applied, for AttributeProfileError.
Profile ApplySetOptions(const Profile& Base, const std::vector<std::string>& Arguments,
                        std::vector<SetOption>& Applied);

// The same error, naming the --set option that wrote the key it is about.
ProfileError AttributeProfileError(const ProfileError& E, const std::vector<SetOption>& Applied);

}  // namespace sim
