// "policy": the records of PmPolicyProtocol, field by field; each field must fit
// the width its record gives it.
#include <cstring>

#include "sim/platform/config_parsers.h"
#include "sim/platform/policy_fields.h"

namespace sim {

namespace {

// Reads the fields of one object of the policy; Base is its key path.
class PolicyReader {
 public:
  PolicyReader(const ProfileReader& R, std::string Base) : R(R), Base(std::move(Base)) {}

  // The records are packed, so fields are passed and returned by value.
  template <class T>
  T Get(const Json& Object, const char* Key, T Current) const {
    // Handing back Current keeps the default that the caller's record already holds.
    if (!Object.contains(Key)) return Current;
    return Number<T>(Object[Key], Path(Key));
  }

  // Dest is the array's first byte (inside a packed record, or not).
  template <class T>
  void GetArray(const Json& Object, const char* Key, void* Dest, size_t N) const {
    if (!Object.contains(Key)) return;
    const Json& A = Object[Key];
    std::string P = Path(Key);
    // N counts elements of T, not bytes. A shorter list is allowed and replaces only the leading
    // elements: two values for an array of eight leave elements 2 to 7 as they were.
    if (!A.is_array() || A.size() > N) R.Fail(P, "expected a list of at most " + std::to_string(N) + " numbers");
    for (size_t I = 0; I < A.size(); ++I) {
      T V = Number<T>(A[I], P + "[" + std::to_string(I) + "]");
      // The copy goes byte by byte because the address may not be aligned for T; element 3 of a
      // uint16_t array starts at byte 6.
      std::memcpy(static_cast<uint8_t*>(Dest) + I * sizeof(T), &V, sizeof(T));
    }
  }

  // Every field of the table Object gives, into the record at Record.
  void GetFields(const Json& Object, const std::vector<PolicyField>& Fields, void* Record) const {
    // The loop follows the table, not the object, so a key that the table lacks would pass
    // unnoticed. Callers therefore check the object's keys before they come here.
    for (const PolicyField& F : Fields) {
      uint8_t* At = static_cast<uint8_t*>(Record) + F.Offset;
      if (F.Count > 1) {
        // A width other than 2 or 4 is handled as single bytes, here and for the scalar fields
        // below.
        if (F.Width == 2) GetArray<uint16_t>(Object, F.Name, At, F.Count);
        else if (F.Width == 4) GetArray<uint32_t>(Object, F.Name, At, F.Count);
        else GetArray<uint8_t>(Object, F.Name, At, F.Count);
        continue;
      }
      if (!Object.contains(F.Name)) continue;
      if (F.Width == 2) Put(At, Number<uint16_t>(Object[F.Name], Path(F.Name)));
      else if (F.Width == 4) Put(At, Number<uint32_t>(Object[F.Name], Path(F.Name)));
      else Put(At, Number<uint8_t>(Object[F.Name], Path(F.Name)));
    }
  }

  // The object under Key (an empty one when absent), its keys checked.
  const Json& Object(const Json& Parent, const char* Key, const std::vector<std::string_view>& Allowed) const {
    // Static because the function returns a reference, which must stay valid after the call. With
    // the empty object an absent record takes the same route through GetFields and changes
    // nothing.
    static const Json Empty = Json::object();
    if (!Parent.contains(Key)) return Empty;
    const Json& O = Parent[Key];
    if (!O.is_object()) R.Fail(Path(Key), "expected an object");
    R.Keys(O, Path(Key), Allowed);
    return O;
  }

  // Only the key path grows: Nested("Level[0]") on the reader for policy.PmCtdpSettings reports
  // errors under policy.PmCtdpSettings.Level[0]. The JSON object itself is passed separately to
  // GetFields.
  PolicyReader Nested(const std::string& Key) const { return PolicyReader(R, Path(Key)); }
  const ProfileReader& Profile() const { return R; }

 private:
  std::string Path(const std::string& Key) const { return Base + "." + Key; }

  template <class T>
  static void Put(uint8_t* At, T Value) {
    std::memcpy(At, &Value, sizeof Value);
  }

  template <class T>
  T Number(const Json& Value, const std::string& P) const {
    // T sets both the limit and the message: for uint16_t, 65535 is accepted and 65536 does not
    // fit in 16 bits.
    return R.Unsigned<T>(Value, P, "does not fit in " + std::to_string(8 * sizeof(T)) + " bits");
  }

  // Held by reference and shared with the readers that Nested makes, so the ProfileReader must
  // outlive them all.
  const ProfileReader& R;
  std::string Base;
};

// One record of the policy under Key, its fields from Fields.
template <class Record>
void ReadRecord(const PolicyReader& R, const Json& Policy, const char* Key, const std::vector<PolicyField>& Fields,
                Record& Rec) {
  // The keys are checked against the same table that GetFields reads, so a field added to the
  // table is both allowed and stored.
  const Json& Object = R.Object(Policy, Key, PolicyFieldNames(Fields));
  R.Nested(Key).GetFields(Object, Fields, &Rec);
}

void ReadCtdp(const PolicyReader& R, const Json& Policy, PmCtdpSettings& S) {
  // "Level" is allowed besides the table's names because it is a list of objects, read separately
  // below.
  const Json& Ctdp = R.Object(Policy, "PmCtdpSettings", PolicyFieldNames(kCtdpFields, {"Level"}));
  PolicyReader CT = R.Nested("PmCtdpSettings");
  CT.GetFields(Ctdp, kCtdpFields, &S);
  if (!Ctdp.contains("Level")) return;
  const Json& Levels = Ctdp["Level"];
  const ProfileReader& P = R.Profile();
  // The position in the list is used directly as the index into S.Level, so this limit must not
  // exceed that array's length.
  if (!Levels.is_array() || Levels.size() > 3)
    P.Fail("policy.PmCtdpSettings.Level", "expected a list of at most 3 levels");
  for (size_t I = 0; I < Levels.size(); ++I) {
    std::string Key = "Level[" + std::to_string(I) + "]";
    if (!Levels[I].is_object()) P.Fail("policy.PmCtdpSettings." + Key, "expected an object");
    P.Keys(Levels[I], "policy.PmCtdpSettings." + Key, PolicyFieldNames(kCtdpLevelFields));
    CT.Nested(Key).GetFields(Levels[I], kCtdpLevelFields, &S.Level[I]);
  }
}

}  // namespace

std::optional<PolicyConfig> ParsePolicyConfig(const ProfileReader& Reader, const Json& Profile) {
  if (!Profile.contains("policy")) return std::nullopt;
  const Json& Policy = Profile["policy"];
  if (!Policy.is_object()) Reader.Fail("policy", "expected an object");
  Reader.Keys(Policy, "policy",
              PolicyFieldNames(kConfigFields, {"Revision", "PmFunctionEnables", "PmCustomRatioTable",
                                               "PmPowerLimitSettings", "PmCtdpSettings", "PmThermalSettings",
                                               "TurboRatioLimits", "LockSettings"}));
  PolicyReader R(Reader, "policy");
  PolicyConfig C;
  C.Revision = R.Get(Policy, "Revision", C.Revision);
  // These fields sit directly in "policy", next to the nested records, which is why the key check
  // above joins the table's names with the record names.
  R.GetFields(Policy, kConfigFields, &C.Settings);
  R.GetArray<uint8_t>(Policy, "TurboRatioLimits", C.TurboRatioLimits.data(), C.TurboRatioLimits.size());
  C.LockSettings = R.Get(Policy, "LockSettings", C.LockSettings);
  ReadRecord(R, Policy, "PmFunctionEnables", kFunctionEnablesFields, C.FunctionEnables);
  ReadRecord(R, Policy, "PmCustomRatioTable", kCustomRatioFields, C.CustomRatios);
  ReadRecord(R, Policy, "PmPowerLimitSettings", kPowerLimitFields, C.PowerLimits);
  ReadCtdp(R, Policy, C.CtdpSettings);
  ReadRecord(R, Policy, "PmThermalSettings", kThermalFields, C.ThermalSettings);
  return C;
}

}  // namespace sim
