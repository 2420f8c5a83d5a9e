// Profile key "variables": UEFI variables present at first power-on,
// {"NAME": {"guid": "...", "attributes": 7, "data": "hex bytes"}}.
#include <cctype>

#include "sim/platform/variables.h"

namespace sim {

namespace {

// Marks, among the board's persistent blobs, that the profile's variables were stored once. Later
// attaches see it and return early, so values changed since then are not reset to the profile's.
const char* const kSeededBlob = "variables-seeded";

// Whitespace is dropped before the digits are paired, so "0 102" gives the bytes 01 02. An empty
// string gives no bytes.
std::vector<uint8_t> ParseHexBytes(const Profile& P, const Json& Value, const std::string& Path) {
  if (!Value.is_string()) ThrowProfileError(P, Path, "expected a string of hex bytes, e.g. \"01 02 FF\"");
  std::string Digits;
  for (char C : Value.get<std::string>()) {
    // The cast matters because a negative char passed to isspace or isxdigit is undefined
    // behaviour.
    if (std::isspace(static_cast<unsigned char>(C))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) ThrowProfileError(P, Path, "not a hex digit: '" + std::string(1, C) + "'");
    Digits += C;
  }
  if (Digits.size() % 2) ThrowProfileError(P, Path, "an odd number of hex digits");
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < Digits.size(); I += 2) Bytes.push_back(uint8_t(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  return Bytes;
}

}  // namespace

void AttachProfileVariables(Platform& P) {
  const Profile& Prof = P.BoardProfile();
  auto& Blobs = P.TheBoard().Persistent().Blobs;
  if (!Prof.Data.contains("variables") || Blobs.count(kSeededBlob)) return;
  const Json& Vars = Prof.Data["variables"];
  if (!Vars.is_object()) ThrowProfileError(Prof, "variables", "expected an object of variable names");
  for (auto It = Vars.begin(); It != Vars.end(); ++It) {
    std::string Path = "variables." + It.key();
    CheckKeys(Prof, *It, Path, {"guid", "attributes", "data"});
    if (!It->contains("guid") || !It->contains("data")) ThrowProfileError(Prof, Path, "needs \"guid\" and \"data\"");
    EFI_GUID Guid;
    if (!(*It)["guid"].is_string() || !ParseGuid((*It)["guid"].get<std::string>(), Guid))
      ThrowProfileError(Prof, Path + ".guid", "expected \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\"");
    uint64_t Attributes = It->contains("attributes") ? ProfileNumber(Prof, (*It)["attributes"], Path + ".attributes") : 7;
    if (Attributes > 7) ThrowProfileError(Prof, Path + ".attributes", "only bits 2:0 (NV, BS, RT) are modelled");
    // Assignment replaces a variable already stored under the same name and GUID.
    P.Core().Nv().Variables[VariableKey{ToU16(It.key()), Guid}] =
        Variable{uint32_t(Attributes), ParseHexBytes(Prof, (*It)["data"], Path + ".data")};
  }
  // Set after the loop, so a profile error thrown halfway leaves the board unmarked. The check
  // above looks at the key's presence, not at this byte.
  Blobs[kSeededBlob] = {1};
}

}  // namespace sim
