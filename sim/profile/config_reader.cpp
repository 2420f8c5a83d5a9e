/*
 * Turns JSON values and object keys into checked numbers, strings, GUIDs and file bytes; a bad one
 * ends in Fail, which throws with the key path and the file FileOf gives for it. Numbers written
 * as keys take the same route as values, through U64. File reads go through one process-wide
 * source, the file system by default. A replacement is held by plain pointer, so it must stay
 * alive until it is replaced or reset with null.
 */
#include "sim/profile/config_reader.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace sim {

void ProfileReader::Fail(const std::string& Path, const std::string& Problem) const {
  throw ProfileError(Prof.FileOf(Path), Path, Problem);
}

uint64_t ProfileReader::U64(const Json& Value, const std::string& Path) const {
  // Tested before the signed case, so values above the int64_t maximum are not converted through
  // that type.
  if (Value.is_number_unsigned()) return Value.get<uint64_t>();
  if (Value.is_number_integer()) {
    int64_t V = Value.get<int64_t>();
    if (V < 0) Fail(Path, "negative numbers are not allowed");
    return uint64_t(V);
  }
  if (Value.is_number_float()) Fail(Path, "expected an integer, not " + Value.dump());
  if (Value.is_boolean()) Fail(Path, "expected a number, not " + Value.dump());
  if (Value.is_string()) {
    const std::string S = Value.get<std::string>();
    try {
      size_t Used = 0;
      uint64_t V = 0;
      // The base is explicit, so "010" is decimal 10, not octal. A bare "0x" takes the decimal
      // branch, which stops after the "0" and is then refused.
      if (S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X'))
        V = std::stoull(S.substr(2), &Used, 16), Used += 2;
      else
        V = std::stoull(S, &Used, 10);
      // stoull stops quietly at the first character it cannot use, so Used must reach the end:
      // "12ab" converts to 12 with Used 2 of 4 and is refused.
      if (Used == S.size() && S[0] != '-' && S[0] != '+' && S.find(' ') == std::string::npos) return V;
    } catch (const std::exception&) {
    }
    // Also reached from the catch, when stoull finds no digits or the value exceeds 64 bits.
    Fail(Path, "\"" + S + "\" is not a number (use an integer or \"0x...\")");
  }
  Fail(Path, "expected a number (an integer or \"0x...\")");
}

bool ReadRegularFile(const std::string& Name, uint64_t Limit, std::vector<uint8_t>& Bytes, std::string& Problem) {
  if (Name.empty()) {
    Problem = "an empty file name";
    return false;
  }
  struct stat Info {};
  if (::stat(Name.c_str(), &Info) != 0) {
    Problem = "cannot read \"" + Name + "\"";
    return false;
  }
  if (!S_ISREG(Info.st_mode)) {
    Problem = "\"" + Name + "\" is not a regular file";
    return false;
  }
  if (uint64_t(Info.st_size) > Limit) {
    Problem = "\"" + Name + "\" has " + std::to_string(Info.st_size) + " bytes, more than the " +
              std::to_string(Limit) + " it can hold";
    return false;
  }
  std::ifstream In(Name, std::ios::binary);
  if (!In) {
    Problem = "cannot read \"" + Name + "\"";
    return false;
  }
  Bytes.assign(size_t(Info.st_size) + 1, 0);
  In.read(reinterpret_cast<char*>(Bytes.data()), std::streamsize(Bytes.size()));
  // Asking for one byte more than the file holds normally sets eofbit and failbit, so testing
  // fail() here would refuse every unchanged file.
  if (In.bad()) {
    Problem = "cannot read \"" + Name + "\"";
    return false;
  }
  // One byte past the size shows a file that grew since stat; it is not taken in part.
  if (uint64_t(In.gcount()) != uint64_t(Info.st_size)) {
    Problem = "\"" + Name + "\" changed while it was read";
    return false;
  }
  Bytes.resize(size_t(Info.st_size));
  return true;
}

// weakly_canonical accepts a path whose last parts do not exist; if it still fails, the name as
// spelled serves as the identity.
std::string ProfileFiles::Identity(const std::string& Name) const {
  std::error_code Ec;
  std::filesystem::path Canonical = std::filesystem::weakly_canonical(Name, Ec);
  return Ec ? Name : Canonical.string();
}

bool ProfileFiles::Exists(const std::string& Name) const {
  std::error_code Ec;
  // The error_code overload returns false on an error instead of throwing.
  return std::filesystem::exists(Name, Ec);
}

bool ProfileFiles::IsRegularFile(const std::string& Name) const {
  std::error_code Ec;
  return std::filesystem::is_regular_file(Name, Ec);
}

bool ProfileFiles::Read(const std::string& Name, uint64_t Limit, std::vector<uint8_t>& Bytes,
                        std::string& Problem) const {
  return ReadRegularFile(Name, Limit, Bytes, Problem);
}

namespace {
const ProfileFiles kFileSystem;
const ProfileFiles* gProfileFiles = &kFileSystem;
}  // namespace

const ProfileFiles& ActiveProfileFiles() { return *gProfileFiles; }

void SetProfileFiles(const ProfileFiles* Files) { gProfileFiles = Files != nullptr ? Files : &kFileSystem; }

std::vector<uint8_t> ProfileReader::File(const std::string& Name, const std::string& Path, uint64_t Limit) const {
  std::vector<uint8_t> Bytes;
  std::string Problem;
  if (!ActiveProfileFiles().Read(Name, Limit, Bytes, Problem)) Fail(Path, Problem);
  return Bytes;
}

// Wraps the key as a JSON string, so it goes through U64's string branch.
uint64_t ProfileReader::KeyU64(const std::string& Key, const std::string& Path) const { return U64(Json(Key), Path); }

void ProfileReader::Keys(const Json& Object, const std::string& Path,
                         const std::vector<std::string_view>& Allowed) const {
  if (!Object.is_object()) Fail(Path, "expected an object");
  for (auto It = Object.begin(); It != Object.end(); ++It) {
    bool Known = false;
    for (std::string_view Key : Allowed) Known = Known || It.key() == Key;
    if (!Known) Fail(Path + "." + It.key(), "unknown key");
  }
}

std::string ProfileReader::String(const Json& Value, const std::string& Path, const std::string& Problem) const {
  if (!Value.is_string()) Fail(Path, Problem);
  return Value.get<std::string>();
}

EFI_GUID ProfileReader::Guid(const Json& Value, const std::string& Path, const std::string& Problem) const {
  EFI_GUID G;
  if (!Value.is_string() || !ParseGuid(Value.get<std::string>(), G)) Fail(Path, Problem);
  return G;
}

// Counts brackets outside strings: {"a":[1,"]"]} gives 2, as the quoted bracket is skipped. A
// backslash shields the next character, so an escaped quote does not end the string. Unmatched
// closing brackets are ignored, which keeps Depth from wrapping below 0.
size_t JsonNestingDepth(const std::string& Text, size_t Stop) {
  size_t Depth = 0, Deepest = 0;
  bool InString = false, Escaped = false;
  for (char C : Text) {
    if (InString) {
      if (Escaped)
        Escaped = false;
      else if (C == '\\')
        Escaped = true;
      else if (C == '"')
        InString = false;
    } else if (C == '"') {
      InString = true;
    } else if (C == '[' || C == '{') {
      Deepest = std::max(Deepest, ++Depth);
      // A result above Stop means too deep, not the true depth: with Stop 2, "[[[[" returns 3.
      if (Deepest > Stop) break;
    } else if ((C == ']' || C == '}') && Depth > 0) {
      --Depth;
    }
  }
  return Deepest;
}

}  // namespace sim
