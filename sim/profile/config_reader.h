// Reading a board profile's JSON into typed configuration. Every field of the
// schema is read through one of these, so what a field accepts (its JSON type,
// its width) is stated in one place, and every problem becomes a ProfileError
// that names the file, the key path and what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/uefi/base.h"
#include "sim/profile/guid_text.h"
#include "sim/profile/profile.h"

namespace sim {

class ProfileReader {
 public:
  explicit ProfileReader(const Profile& P) : Prof(P) {}
  const Profile& Source() const { return Prof; }

  [[noreturn]] void Fail(const std::string& Path, const std::string& Problem) const;

  // A number: a JSON integer that is not negative, or a string "0x..."
  // (hexadecimal) or "123" (decimal); never true, false, null or a fraction.
  uint64_t U64(const Json& Value, const std::string& Path) const;
  // The same, written as an object key ("0x1A0").
  uint64_t KeyU64(const std::string& Key, const std::string& Path) const;
  // A number that must fit the field; TooWide is the problem reported when it does not.
  template <class T>
  T Unsigned(const Json& Value, const std::string& Path, const std::string& TooWide) const {
    uint64_t N = U64(Value, Path);
    if (sizeof(T) < sizeof(uint64_t) && (N >> (8 * sizeof(T))) != 0) Fail(Path, TooWide);
    return T(N);
  }
  uint8_t U8(const Json& Value, const std::string& Path, const std::string& TooWide) const {
    return Unsigned<uint8_t>(Value, Path, TooWide);
  }
  uint16_t U16(const Json& Value, const std::string& Path, const std::string& TooWide) const {
    return Unsigned<uint16_t>(Value, Path, TooWide);
  }
  uint32_t U32(const Json& Value, const std::string& Path, const std::string& TooWide) const {
    return Unsigned<uint32_t>(Value, Path, TooWide);
  }
  // A count kept in 32 bits.
  unsigned Count(const Json& Value, const std::string& Path) const {
    return Unsigned<uint32_t>(Value, Path, "wider than 32 bits");
  }
  // true or false, or a number taken as a truth value (anything but 0 is true).
  bool Flag(const Json& Value, const std::string& Path) const {
    return Value.is_boolean() ? Value.get<bool>() : U64(Value, Path) != 0;
  }
  // A list or an object of at most Limit items, checked before anything is built
  // from it: "more than Limit What".
  void AtMost(const Json& Items, const std::string& Path, size_t Limit, const std::string& What) const {
    if (Items.size() > Limit) Fail(Path, "more than " + std::to_string(Limit) + " " + What);
  }
  // An object whose keys all come from Allowed.
  void Keys(const Json& Object, const std::string& Path, const std::vector<std::string_view>& Allowed) const;
  // A JSON string; Problem is reported for anything else.
  std::string String(const Json& Value, const std::string& Path, const std::string& Problem) const;
  // A GUID string (see ParseGuid); Problem is reported for anything else.
  EFI_GUID Guid(const Json& Value, const std::string& Path, const std::string& Problem) const;
  // The bytes of the file Name, a regular file of at most Limit bytes (see ReadRegularFile).
  std::vector<uint8_t> File(const std::string& Name, const std::string& Path, uint64_t Limit) const;

 private:
  const Profile& Prof;
};

// Where the files a profile names are read from: the profiles "extends" names,
// the flash image, FFS and content files. The file system unless replaced: the
// profile fuzzer serves a fixed set from memory, so that no input reaches a real file.
class ProfileFiles {
 public:
  virtual ~ProfileFiles() = default;
  // How a file is known in an "extends" chain, so that a loop is found whatever the spelling.
  virtual std::string Identity(const std::string& Name) const;
  // Whether anything (a file, a folder, a device) has that name.
  virtual bool Exists(const std::string& Name) const;
  virtual bool IsRegularFile(const std::string& Name) const;
  // The bytes of the regular file Name, at most Limit of them (see ReadRegularFile).
  virtual bool Read(const std::string& Name, uint64_t Limit, std::vector<uint8_t>& Bytes, std::string& Problem) const;
};

const ProfileFiles& ActiveProfileFiles();
// Replaces the source for the whole process; nullptr restores the file system.
void SetProfileFiles(const ProfileFiles* Files);

// Reads a regular file of at most Limit bytes. Devices, FIFOs and directories
// are refused before they are opened (/dev/zero would never end), and no more
// than Limit + 1 bytes are read even if the file grows meanwhile. On failure
// Problem says why, naming the file.
bool ReadRegularFile(const std::string& Name, uint64_t Limit, std::vector<uint8_t>& Bytes, std::string& Problem);

// The deepest nesting of arrays and objects in JSON text, found without
// parsing it; the scan ends as soon as it passes Stop.
size_t JsonNestingDepth(const std::string& Text, size_t Stop);

}  // namespace sim
