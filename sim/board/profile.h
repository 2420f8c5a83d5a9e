// Board profiles: JSON files read with nlohmann-json. "extends" takes a
// built-in or sibling profile and overrides only what is given. The merged
// document is parsed into typed configuration by ParsePlatformConfig (the
// platform) and ParseBoardConfig (the board's hardware blocks).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

using Json = nlohmann::ordered_json;

// A malformed profile: the file, the key path and the problem.
struct ProfileError : std::runtime_error {
  ProfileError(std::string FileName, std::string KeyPath, std::string Problem);
  std::string File, Key, Problem;
};

struct Profile {
  std::string Name;
  std::string File;  // where it came from ("<built-in>" for the built-in ones)
  Json Data;         // merged, with "extends" resolved
};

// Loads a profile by path or by the name of a built-in profile.
Profile LoadProfile(const std::string& FileOrName);
// Parses profile text (for tests); Name is used in messages.
Profile ParseProfile(const std::string& Text, const std::string& File, const std::string& SiblingDir = "");
std::vector<std::string> BuiltInProfileNames();
extern const char* const kDefaultProfile;

}  // namespace sim
