#include "sim/board/profile.h"

#include <filesystem>
#include <limits>

#include "sim/board/config_reader.h"

namespace sim {

extern const std::pair<const char*, const char*> kBuiltInProfiles[];
extern const unsigned kBuiltInProfileCount;

const char* const kDefaultProfile = "desktop-306c3";

// Every top-level key a profile may carry; the parser of each block checks its own.
static const char* const kTopLevelKeys[] = {
    "name",
    "extends",
    "description",
    "capture",
    "cpu",
    "pci",
    "mmio",
    "io",
    "faults",
    "policy",
    "pcu_mailbox",
    "acpi",
    "firmware_volumes",
    "system_agent_policy",
    "flash",
    "cmos",
    "variables",
    "bmc",
    "smm",
    "spi",
};

ProfileError::ProfileError(std::string FileName, std::string KeyPath, std::string Why)
    : std::runtime_error(FileName + ": " + (KeyPath.empty() ? std::string("(top level)") : KeyPath) + ": " + Why),
      File(std::move(FileName)),
      Key(std::move(KeyPath)),
      Problem(std::move(Why)) {}

std::vector<std::string> BuiltInProfileNames() {
  std::vector<std::string> Names;
  for (unsigned I = 0; I < kBuiltInProfileCount; ++I) Names.push_back(kBuiltInProfiles[I].first);
  return Names;
}

static const char* BuiltInText(const std::string& Name) {
  for (unsigned I = 0; I < kBuiltInProfileCount; ++I)
    if (Name == kBuiltInProfiles[I].first) return kBuiltInProfiles[I].second;
  return nullptr;
}

// Objects merge key by key; anything else replaces.
static void Merge(Json& Base, const Json& Over) {
  for (auto It = Over.begin(); It != Over.end(); ++It) {
    if (It->is_object() && Base.contains(It.key()) && Base[It.key()].is_object())
      Merge(Base[It.key()], *It);
    else
      Base[It.key()] = *It;
  }
}

namespace {

namespace fs = std::filesystem;

// The files of the "extends" chain being read, outermost first, to name a loop.
using Chain = std::vector<std::string>;

Profile ParseInChain(const std::string& Text, const std::string& File, const std::string& SiblingDir, Chain& Seen);

// The profile "extends" names, read for the file Holder; every problem is
// reported as Holder's "extends".
Profile LoadBase(const std::string& Name, const std::string& Holder, const std::string& SiblingDir, Chain& Seen) {
  auto Fail = [&](const std::string& Why) -> ProfileError { return ProfileError(Holder, "extends", Why); };
  if (Name.empty()) throw Fail("empty: name a built-in profile or a profile file");
  // A sibling file first (so a directory of profiles can extend one another), then a path, then built-ins.
  std::vector<fs::path> Candidates;
  if (!SiblingDir.empty()) Candidates.push_back(fs::path(SiblingDir) / (Name + ".json"));
  Candidates.push_back(fs::path(Name));
  std::string Text, File, Id, Dir;
  bool Found = false;
  for (const auto& Path : Candidates) {
    const ProfileFiles& Files = ActiveProfileFiles();
    if (!Files.IsRegularFile(Path.string())) continue;
    std::vector<uint8_t> Bytes;
    std::string Problem;
    if (!Files.Read(Path.string(), std::numeric_limits<uint64_t>::max(), Bytes, Problem))
      throw Fail("\"" + Name + "\": " + Path.string() + " cannot be read");
    Text.assign(Bytes.begin(), Bytes.end());
    File = Path.string(), Id = Files.Identity(Path.string()), Dir = Path.parent_path().string();
    Found = true;
    break;
  }
  if (!Found) {
    const char* BuiltIn = BuiltInText(Name);
    if (BuiltIn == nullptr) throw Fail("\"" + Name + "\": no such file and no built-in profile of that name");
    Text = BuiltIn, File = Name + " (built-in)", Id = File;
  }
  if (!Seen.empty() && Id == Seen.back()) throw Fail("\"" + Name + "\" names this profile itself");
  for (const std::string& Earlier : Seen)
    if (Earlier == Id) {
      std::string Loop;
      for (const std::string& S : Seen) Loop += S + " -> ";
      throw Fail("profiles extend each other in a loop: " + Loop + Id);
    }
  Seen.push_back(Id);
  Profile Base = ParseInChain(Text, File, Dir, Seen);
  Seen.pop_back();
  return Base;
}

// A document deeper than this is no profile; checked on the text, before any
// recursive walk of the parsed value (copying, merging, printing) could run out of stack.
constexpr size_t kMaxNesting = 64;

void CheckText(const std::string& Text, const std::string& File) {
  size_t Nul = Text.find('\0');
  if (Nul != std::string::npos)
    throw ProfileError(File, "", "a NUL byte at offset " + std::to_string(Nul) + " (nothing may follow the document)");
  if (JsonNestingDepth(Text, kMaxNesting) > kMaxNesting)
    throw ProfileError(File, "", "nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

Json ParseJson(const std::string& Text, const std::string& File) {
  CheckText(Text, File);
  try {
    return Json::parse(Text);
  } catch (const Json::exception& E) {
    // A syntax error, trailing bytes or a number no double holds (1e400).
    throw ProfileError(File, "", std::string("not valid JSON: ") + E.what());
  }
}

Profile ParseInChain(const std::string& Text, const std::string& File, const std::string& SiblingDir, Chain& Seen) {
  Profile P;
  P.File = File;
  P.Data = ParseJson(Text, File);
  if (!P.Data.is_object()) throw ProfileError(File, "", "a profile is a JSON object");
  for (auto It = P.Data.begin(); It != P.Data.end(); ++It) {
    bool Known = false;
    for (const char* Key : kTopLevelKeys) Known = Known || It.key() == Key;
    if (!Known) throw ProfileError(File, It.key(), "unknown key");
  }
  // The file's own "name" and "description" (a base's would otherwise hide a wrong type).
  for (const char* Key : {"name", "description"})
    if (P.Data.contains(Key) && !P.Data[Key].is_string()) throw ProfileError(File, Key, "must be a string");
  if (P.Data.contains("capture") && !P.Data["capture"].is_object())
    throw ProfileError(File, "capture", "must be an object (what fwsim capture wrote)");
  bool OwnName = P.Data.contains("name");
  P.Name = OwnName ? P.Data["name"].get<std::string>() : fs::path(File).stem().string();
  if (P.Data.contains("extends")) {
    const Json& Ext = P.Data["extends"];
    if (!Ext.is_string()) throw ProfileError(File, "extends", "must be the name of a profile");
    Profile Base = LoadBase(Ext.get<std::string>(), File, SiblingDir, Seen);
    Json Own = P.Data;
    Own.erase("extends");
    Own.erase("name");
    P.Data = Base.Data;
    Merge(P.Data, Own);
    P.Data.erase("extends");
  }
  // The own file's name wins over the base profile's name.
  P.Data["name"] = P.Name;
  return P;
}

}  // namespace

Profile LoadProfile(const std::string& FileOrName) {
  // The profile named on the command line: its problems are its own, not an "extends".
  const ProfileFiles& Files = ActiveProfileFiles();
  if (Files.IsRegularFile(FileOrName)) {
    std::vector<uint8_t> Bytes;
    std::string Problem;
    if (!Files.Read(FileOrName, std::numeric_limits<uint64_t>::max(), Bytes, Problem))
      throw ProfileError(FileOrName, "", "cannot be read");
    Chain Seen{Files.Identity(FileOrName)};
    return ParseInChain(std::string(Bytes.begin(), Bytes.end()), FileOrName,
                        fs::path(FileOrName).parent_path().string(), Seen);
  }
  if (const char* Text = BuiltInText(FileOrName)) {
    Chain Seen{FileOrName + " (built-in)"};
    return ParseInChain(Text, FileOrName + " (built-in)", "", Seen);
  }
  throw ProfileError(FileOrName, "", "no such file and no built-in profile of that name");
}

Profile ParseProfile(const std::string& Text, const std::string& File, const std::string& SiblingDir) {
  Chain Seen{ActiveProfileFiles().Identity(File)};
  return ParseInChain(Text, File, SiblingDir, Seen);
}

}  // namespace sim
