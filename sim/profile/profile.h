// Board profiles: JSON files read with nlohmann-json. "extends" takes a
// built-in or sibling profile and overrides only what is given. The merged
// document is parsed into typed configuration by ParsePlatformConfig (the
// platform) and ParseBoardConfig (the board's hardware blocks).
#pragma once

#include <cstdint>
#include <map>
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

  // The file that holds the value at a key path ("flash.fill[0].at", as
  // ProfileError names keys): File, or the base profile that gave it.
  const std::string& FileOf(const std::string& KeyPath) const;
  // The value at KeyPath, and everything beneath it, now belongs to File.
  void Own(const std::string& KeyPath);

  // The file of every object member's key path once "extends" merged several
  // files; empty when every value is File's. Lists are replaced whole, so
  // their items belong to the list's file.
  std::map<std::string, std::string> Origins;
};

// Loads a profile by path or by the name of a built-in profile.
Profile LoadProfile(const std::string& FileOrName);
// Parses profile text (for tests); Name is used in messages.
Profile ParseProfile(const std::string& Text, const std::string& File, const std::string& SiblingDir = "");
std::vector<std::string> BuiltInProfileNames();
extern const char* const kDefaultProfile;

}  // namespace sim
