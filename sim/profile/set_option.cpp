/*
 * Applies KEY=VALUE arguments to a profile's merged JSON. Each key is split into segments, and a
 * walk from the root follows or creates nodes until the value replaces the last one. Arguments run
 * in order on one copy, so a later one sees what an earlier one set. The result is then printed
 * and parsed again, which puts it through the checks a profile file gets. The key paths recorded
 * on the way decide which file owns each value and which argument a later error is blamed on.
 */
#include "sim/profile/set_option.h"

#include <cctype>

#include "sim/profile/config_reader.h"

namespace sim {

namespace {

struct Segment {
  std::string Text;
  bool Index = false;    // [N] or a bare number under a list
  bool Literal = false;  // "quoted": never joined with its neighbours
};

std::vector<Segment> SplitKey(const std::string& Argument, const std::string& Key) {
  std::vector<Segment> Segments;
  size_t I = 0;
  auto Fail = [&](const std::string& Why) { throw SetOptionError("--set " + Argument + ": " + Why); };
  // True at the start and after a dot, false after any segment. This refuses a leading, doubled or
  // trailing dot, yet lets an index follow a name directly, as in fill[0].at.
  bool ExpectName = true;
  while (I < Key.size()) {
    char C = Key[I];
    if (C == '.') {
      if (ExpectName) Fail("empty name in the key");
      ExpectName = true;
      ++I;
    } else if (C == '[') {
      size_t End = Key.find(']', I);
      if (End == std::string::npos || End == I + 1) Fail("unclosed or empty [index]");
      std::string Digits = Key.substr(I + 1, End - I - 1);
      for (char D : Digits)
        if (!std::isdigit(static_cast<unsigned char>(D))) Fail("[" + Digits + "] is not a list index");
      Segments.push_back({Digits, true, false});
      ExpectName = false;
      I = End + 1;
    } else if (C == '"') {
      size_t End = Key.find('"', I + 1);
      if (End == std::string::npos) Fail("unclosed quote in the key");
      Segments.push_back({Key.substr(I + 1, End - I - 1), false, true});
      ExpectName = false;
      I = End + 1;
    } else {
      size_t End = Key.find_first_of(".[\"", I);
      if (End == std::string::npos) End = Key.size();
      Segments.push_back({Key.substr(I, End - I), false, false});
      ExpectName = false;
      I = End;
    }
  }
  if (Segments.empty() || ExpectName) Fail("empty name in the key");
  return Segments;
}

// Nine digits at most, so the std::stoul that follows cannot overflow: 999999999 fits in 32 bits.
bool AllDigits(const std::string& S) {
  if (S.empty() || S.size() > 9) return false;
  for (char C : S)
    if (!std::isdigit(static_cast<unsigned char>(C))) return false;
  return true;
}

std::string TypeName(const Json& J) {
  if (J.is_string()) return "a string";
  if (J.is_boolean()) return "true or false";
  if (J.is_number()) return "a number";
  return "a value";
}

// The merged profile is printed and read again: a key path or a value deeper
// than any profile may be is refused before anything walks it.
constexpr size_t kMaxNesting = 32;

// Text that is not valid JSON is taken as a plain string, which spares quoting on the command
// line: 12 is a number, while 0x10 and desktop become strings.
Json ParseValue(const std::string& Argument, const std::string& Text) {
  if (JsonNestingDepth(Text, kMaxNesting) > kMaxNesting)
    throw SetOptionError("--set " + Argument + ": VALUE nested deeper than " + std::to_string(kMaxNesting) + " levels");
  Json Value = Json::parse(Text, nullptr, /*allow_exceptions=*/false);
  if (Value.is_discarded()) return Json(Text);
  return Value;
}

}  // namespace

SetOption ApplySetOption(Json& Data, const std::string& Argument) {
  // The first equals sign ends the key, even inside quotes; later ones belong to the value.
  size_t Equals = Argument.find('=');
  if (Equals == std::string::npos) throw SetOptionError("--set " + Argument + ": expected KEY=VALUE");
  std::vector<Segment> Segments = SplitKey(Argument, Argument.substr(0, Equals));
  if (Segments.size() > kMaxNesting)
    throw SetOptionError("--set " + Argument + ": a key path of more than " + std::to_string(kMaxNesting) + " names");
  Json Value = ParseValue(Argument, Argument.substr(Equals + 1));

  SetOption Option{Argument, ""};
  Json* Node = &Data;
  size_t I = 0;
  while (I < Segments.size()) {
    // Looking up a missing key below leaves a null, which becomes an object here if the path goes
    // on. Setting a.b in an empty document thus builds both levels, but a[0] on a missing a fails,
    // because a new node is never made a list.
    if (Node->is_null()) *Node = Json::object();
    if (Node->is_array()) {
      const Segment& S = Segments[I];
      if (S.Literal || !AllDigits(S.Text))
        throw SetOptionError("--set " + Argument + ": " + Option.KeyPath + " is a list: name an element by its index");
      size_t Index = std::stoul(S.Text);
      if (Index > Node->size())
        throw SetOptionError("--set " + Argument + ": " + Option.KeyPath + " has " + std::to_string(Node->size()) +
                             " elements; index " + S.Text + " is past its end");
      // An index equal to the size appends: a list of two takes index 2 and refuses 3, so no gaps
      // arise.
      if (Index == Node->size()) Node->push_back(nullptr);
      Option.KeyPath += "[" + S.Text + "]";
      Node = &(*Node)[Index];
      ++I;
      continue;
    }
    if (!Node->is_object())
      throw SetOptionError("--set " + Argument + ": " + Option.KeyPath + " is " + TypeName(*Node) + ", not an object");
    if (Segments[I].Index)
      throw SetOptionError("--set " + Argument + ": " + Option.KeyPath + " is an object, not a list");
    // Keys such as "0:31.0" hold dots: take the longest run of plain names the
    // object already has as one key.
    size_t Take = 1;
    // For pci.0:31.0.x the plain segments are pci, 0:31, 0 and x. If pci holds "0:31.0", the
    // second and third join and Take is 2. The loop goes on after a miss, since a longer join may
    // still match; with no match, the first name stands alone.
    std::string Name = Segments[I].Text;
    if (!Segments[I].Literal) {
      std::string Joined = Name;
      for (size_t J = I + 1; J < Segments.size() && !Segments[J].Literal && !Segments[J].Index; ++J) {
        Joined += "." + Segments[J].Text;
        if (Node->contains(Joined)) Name = Joined, Take = J - I + 1;
      }
    }
    Option.KeyPath += (Option.KeyPath.empty() ? "" : ".") + Name;
    Node = &(*Node)[Name];
    I += Take;
  }
  *Node = Value;
  return Option;
}

namespace {

// Matches in both directions, since an option may set a whole block whose member is wrong, or a
// member of a block that is reported. The separator test keeps flash.fill from matching
// flash.filler.
bool SamePath(const std::string& A, const std::string& B) {
  auto Under = [](const std::string& Long, const std::string& Short) {
    return Long.size() > Short.size() && Long.compare(0, Short.size(), Short) == 0 &&
           (Long[Short.size()] == '.' || Long[Short.size()] == '[');
  };
  return A == B || Under(A, B) || Under(B, A);
}

}  // namespace

// Searches from the last option back, because a later one overrides an earlier one on the same
// path. An error no option touches is returned unchanged.
ProfileError AttributeProfileError(const ProfileError& E, const std::vector<SetOption>& Applied) {
  for (auto It = Applied.rbegin(); It != Applied.rend(); ++It)
    if (SamePath(E.Key, It->KeyPath))
      return ProfileError(E.File, E.Key, E.Problem + " (from --set " + It->Argument + ")");
  return E;
}

Profile ApplySetOptions(const Profile& Base, const std::vector<std::string>& Arguments,
                        std::vector<SetOption>& Applied) {
  if (Arguments.empty()) return Base;
  // Edits go to a copy: a walk that throws partway may already have added nodes.
  Json Data = Base.Data;
  for (const std::string& A : Arguments) Applied.push_back(ApplySetOption(Data, A));
  Profile Set = ParseProfile(Data.dump(), Base.File);
  // Values from a base profile keep naming it; the ones set here are the named profile's.
  Set.Origins = Base.Origins;
  // Must follow the restored origins, since Own edits that map.
  for (const SetOption& Option : Applied) Set.Own(Option.KeyPath);
  return Set;
}

}  // namespace sim
