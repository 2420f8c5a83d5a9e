// "acpi": the platform's own FADT and DSDT.
#include "sim/platform/config_parsers.h"

namespace sim {

namespace {

// Size in bytes of the standard ACPI table header, the least length a FADT may be given.
constexpr uint64_t kTableHeaderSize = 36;

// Reads an optional number and names its full path in errors. A missing key yields Default without
// the range check. Max is inclusive and lets callers narrow the result without loss: 65535 passes
// for a 16-bit field, 65536 fails.
uint64_t Bounded(const ProfileReader& R, const Json& Table, const std::string& Base, const char* Key, uint64_t Default,
                 uint64_t Max) {
  if (!Table.contains(Key)) return Default;
  std::string Path = Base + "." + Key;
  uint64_t V = R.U64(Table[Key], Path);
  if (V > Max) R.Fail(Path, "must not exceed " + std::to_string(Max));
  return V;
}

// A table is an object, or null for none. Fields are read in the order the
// platform has always checked them, so of two bad fields the same one is named.
std::optional<AcpiFadtConfig> ParseFadt(const ProfileReader& R, const Json& Fadt) {
  if (Fadt.is_null()) return std::nullopt;
  if (!Fadt.is_object()) R.Fail("acpi.fadt", "expected an object or null");
  R.Keys(Fadt, "acpi.fadt", {"revision", "length", "versions", "handle", "p_lvl2_lat", "p_lvl3_lat"});
  AcpiFadtConfig C;
  C.Length = uint32_t(Bounded(R, Fadt, "acpi.fadt", "length", C.Length, 0xFFFF));
  if (C.Length < kTableHeaderSize) R.Fail("acpi.fadt.length", "shorter than a table header");
  // A limit of all ones accepts every 64-bit handle, 0 included.
  C.Handle = Bounded(R, Fadt, "acpi.fadt", "handle", C.Handle, ~0ull);
  C.Versions = uint32_t(Bounded(R, Fadt, "acpi.fadt", "versions", C.Versions, 0xFFFFFFFF));
  C.PLvl3Lat = uint16_t(Bounded(R, Fadt, "acpi.fadt", "p_lvl3_lat", C.PLvl3Lat, 0xFFFF));
  C.PLvl2Lat = uint16_t(Bounded(R, Fadt, "acpi.fadt", "p_lvl2_lat", C.PLvl2Lat, 0xFFFF));
  C.Revision = uint8_t(Bounded(R, Fadt, "acpi.fadt", "revision", C.Revision, 0xFF));
  return C;
}

// Null means no DSDT, while an empty object means one with the default versions and handle.
std::optional<AcpiDsdtConfig> ParseDsdt(const ProfileReader& R, const Json& Dsdt) {
  if (Dsdt.is_null()) return std::nullopt;
  if (!Dsdt.is_object()) R.Fail("acpi.dsdt", "expected an object or null");
  R.Keys(Dsdt, "acpi.dsdt", {"versions", "handle"});
  AcpiDsdtConfig C;
  C.Handle = Bounded(R, Dsdt, "acpi.dsdt", "handle", C.Handle, ~0ull);
  C.Versions = uint32_t(Bounded(R, Dsdt, "acpi.dsdt", "versions", C.Versions, 0xFFFFFFFF));
  return C;
}

}  // namespace

// Each field of C starts at its default and is overwritten only when its key is present, so a
// profile without "acpi" gets both tables.
AcpiConfig ParseAcpiConfig(const ProfileReader& R, const Json& Profile) {
  Json Acpi = Profile.contains("acpi") ? Profile["acpi"] : Json::object();
  if (!Acpi.is_object()) R.Fail("acpi", "expected an object");
  R.Keys(Acpi, "acpi", {"fadt", "dsdt", "refuse_second_fadt", "remove_then_add", "add_status"});
  AcpiConfig C;
  if (Acpi.contains("refuse_second_fadt")) {
    if (!Acpi["refuse_second_fadt"].is_boolean()) R.Fail("acpi.refuse_second_fadt", "expected true or false");
    C.RefuseSecondFadt = Acpi["refuse_second_fadt"].get<bool>();
  }
  if (Acpi.contains("remove_then_add")) C.RemoveThenAdd = R.Flag(Acpi["remove_then_add"], "acpi.remove_then_add");
  // Must come after remove_then_add is read, because the last check depends on it. The order of
  // the keys in the profile does not matter. A status such as 5, without bit 63, is rejected.
  if (Acpi.contains("add_status")) {
    C.AddStatus = R.U64(Acpi["add_status"], "acpi.add_status");
    if (!EFI_ERROR(C.AddStatus)) R.Fail("acpi.add_status", "must be an error status (bit 63 set)");
    if (!C.RemoveThenAdd) R.Fail("acpi.add_status", "needs \"remove_then_add\": true");
  }
  // A missing key is passed on as an empty object, not as null, since null would remove the table.
  C.Fadt = ParseFadt(R, Acpi.contains("fadt") ? Acpi["fadt"] : Json::object());
  C.Dsdt = ParseDsdt(R, Acpi.contains("dsdt") ? Acpi["dsdt"] : Json::object());
  return C;
}

}  // namespace sim
