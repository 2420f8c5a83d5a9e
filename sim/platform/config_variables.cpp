// "variables": UEFI variables present at first power-on,
// {"NAME": {"guid": "...", "attributes": 7, "data": "hex bytes"}}.
#include <cctype>

#include "sim/platform/config_parsers.h"

namespace sim {

namespace {

// A variable record takes a header of some 60 bytes besides its name and data,
// so a 256 KiB variable store holds no more than this.
constexpr size_t kMaxVariables = 4096;

// Whitespace is dropped before the digits are paired, so "01 02 FF" and "0102ff" give the same
// three bytes.
std::vector<uint8_t> ParseHexBytes(const ProfileReader& R, const Json& Value, const std::string& Path) {
  std::string Text = R.String(Value, Path, "expected a string of hex bytes, e.g. \"01 02 FF\"");
  std::string Digits;
  for (char C : Text) {
    if (std::isspace(static_cast<unsigned char>(C))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) R.Fail(Path, "not a hex digit: '" + std::string(1, C) + "'");
    Digits += C;
  }
  if (Digits.size() % 2) R.Fail(Path, "an odd number of hex digits");
  std::vector<uint8_t> Bytes;
  // Each substr holds exactly two checked hex digits, so stoul has a number to parse and its
  // result fits in a byte.
  for (size_t I = 0; I < Digits.size(); I += 2) Bytes.push_back(uint8_t(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  return Bytes;
}

}  // namespace

std::optional<std::vector<VariableConfig>> ParseVariablesConfig(const ProfileReader& R, const Json& Profile) {
  if (!Profile.contains("variables")) return std::nullopt;
  const Json& Vars = Profile["variables"];
  if (!Vars.is_object()) R.Fail("variables", "expected an object of variable names");
  // The count is checked before the loop, so an oversized object is refused without any variable
  // being parsed.
  R.AtMost(Vars, "variables", kMaxVariables, "variables");
  std::vector<VariableConfig> List;
  for (auto It = Vars.begin(); It != Vars.end(); ++It) {
    // The JSON key is the variable's name and also part of the error path, for example
    // variables.Setup.guid.
    std::string Path = "variables." + It.key();
    R.Keys(*It, Path, {"guid", "attributes", "data"});
    if (!It->contains("guid") || !It->contains("data")) R.Fail(Path, "needs \"guid\" and \"data\"");
    VariableConfig V;
    V.Name = It.key();
    V.Guid = R.Guid((*It)["guid"], Path + ".guid", "expected \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\"");
    // Only "attributes" may be left out, and VariableConfig's default then stays. The value is
    // compared at 64 bits before it is narrowed, so 0x100000007 is refused instead of being cut to
    // 7.
    if (It->contains("attributes")) {
      uint64_t Attributes = R.U64((*It)["attributes"], Path + ".attributes");
      if (Attributes > 7) R.Fail(Path + ".attributes", "only bits 2:0 (NV, BS, RT) are modelled");
      V.Attributes = uint32_t(Attributes);
    }
    V.Data = ParseHexBytes(R, (*It)["data"], Path + ".data");
    List.push_back(std::move(V));
  }
  return List;
}

}  // namespace sim
