#include "sim/profile/profile.h"

#include <filesystem>
#include <optional>

#include "sim/profile/config_reader.h"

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
    "core",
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
    "s3",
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

// Key paths of an object's members, and of theirs, as ProfileError writes them.
static void RecordOrigins(const Json& Object, const std::string& Prefix, const std::string& File,
                          std::map<std::string, std::string>& Origins) {
  for (auto It = Object.begin(); It != Object.end(); ++It) {
    std::string Path = Prefix.empty() ? It.key() : Prefix + "." + It.key();
    Origins[Path] = File;
    if (It->is_object()) RecordOrigins(*It, Path, File, Origins);
  }
}

static bool Beneath(const std::string& Path, const std::string& Parent) {
  return Path.size() > Parent.size() && Path.compare(0, Parent.size(), Parent) == 0 &&
         (Path[Parent.size()] == '.' || Path[Parent.size()] == '[');
}

const std::string& Profile::FileOf(const std::string& KeyPath) const {
  if (Origins.empty()) return File;
  // The longest recorded path the key lies under: a list item belongs to its list.
  std::string Path = KeyPath;
  while (!Path.empty()) {
    auto It = Origins.find(Path);
    if (It != Origins.end()) return It->second;
    size_t Cut = Path.find_last_of(".[");
    Path.erase(Cut == std::string::npos ? 0 : Cut);
  }
  return File;
}

void Profile::Own(const std::string& KeyPath) {
  if (Origins.empty()) return;
  for (auto It = Origins.lower_bound(KeyPath);
       It != Origins.end() && It->first.compare(0, KeyPath.size(), KeyPath) == 0;)
    It = Beneath(It->first, KeyPath) ? Origins.erase(It) : std::next(It);
  Origins[KeyPath] = File;
}

namespace {

namespace fs = std::filesystem;

// The files of the "extends" chain being read, outermost first, to name a loop.
using Chain = std::vector<std::string>;

Profile ParseInChain(const std::string& Text, const std::string& File, const std::string& SiblingDir, Chain& Seen);

// A profile is a regular file no larger than this: far above any real board's
// (a capture of a large machine is a few hundred KiB), and a bound on what a
// device or a runaway file can make fwsim read.
constexpr uint64_t kMaxProfileBytes = 16ull << 20;

bool ReadProfileText(const std::string& Name, std::string& Text, std::string& Problem) {
  std::vector<uint8_t> Bytes;
  if (!ActiveProfileFiles().Read(Name, kMaxProfileBytes, Bytes, Problem)) return false;
  Text.assign(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());  // one copy, not a byte at a time
  return true;
}

// The profile "extends" names, read for the file Holder; every problem is
// reported as Holder's "extends".
Profile LoadBase(const std::string& Name, const std::string& Holder, const std::string& SiblingDir, Chain& Seen) {
  auto Fail = [&](const std::string& Why) -> ProfileError { return ProfileError(Holder, "extends", Why); };
  if (Name.empty()) throw Fail("empty: name a built-in profile or a profile file");
  // A sibling file first (so a directory of profiles can extend one another), then a path, then built-ins.
  std::vector<fs::path> Candidates;
  if (!SiblingDir.empty()) Candidates.push_back(fs::path(SiblingDir) / (Name + ".json"));
  Candidates.push_back(fs::path(Name));
  std::string Text, File, Id, Dir, NotAFile;
  bool Found = false;
  for (const auto& Path : Candidates) {
    const ProfileFiles& Files = ActiveProfileFiles();
    if (!Files.Exists(Path.string())) continue;
    if (!Files.IsRegularFile(Path.string())) {  // a device or a directory: a built-in of that name still wins
      NotAFile = "\"" + Path.string() + "\" is not a regular file";
      continue;
    }
    std::string Problem;
    if (!ReadProfileText(Path.string(), Text, Problem)) throw Fail(Problem);
    File = Path.string(), Id = Files.Identity(Path.string()), Dir = Path.parent_path().string();
    Found = true;
    break;
  }
  if (!Found) {
    const char* BuiltIn = BuiltInText(Name);
    if (BuiltIn == nullptr && !NotAFile.empty()) throw Fail(NotAFile);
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

// The parsed document keeps its members in order, and finding a key among them
// costs a walk over those already read: an object of 100,000 members takes
// minutes. No object or list of the schema holds more than this (PCI functions,
// registers, variables, flash fills); members and entries are counted on a
// streaming pass first, so nothing is built from a document that holds more.
constexpr size_t kMaxMembers = 4096;

class MemberCounter : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> Crowded;  // the key path of the first object or list over the bound
  bool CrowdedList = false;

  bool null() override { return Item(); }
  bool boolean(bool) override { return Item(); }
  bool number_integer(number_integer_t) override { return Item(); }
  bool number_unsigned(number_unsigned_t) override { return Item(); }
  bool number_float(number_float_t, const string_t&) override { return Item(); }
  bool string(string_t&) override { return Item(); }
  bool binary(binary_t&) override { return Item(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& Key) override {
    Stack.back().Key = Key;
    return Count(Stack.back());
  }
  // Syntax errors are the full parse's to report.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    std::string Path, Key;
    size_t Items = 0;
    bool Object;
  };
  std::vector<Frame> Stack;

  // One more member of F (objects count keys, lists their items).
  bool Count(Frame& F) {
    if (++F.Items <= kMaxMembers) return true;
    Crowded = F.Path;
    CrowdedList = !F.Object;
    return false;
  }
  bool Item() { return Stack.empty() || Stack.back().Object || Count(Stack.back()); }
  bool Open(bool Object) {
    if (!Item()) return false;
    std::string Path;
    if (!Stack.empty()) {
      const Frame& F = Stack.back();
      Path =
          F.Object ? (F.Path.empty() ? F.Key : F.Path + "." + F.Key) : F.Path + "[" + std::to_string(F.Items - 1) + "]";
    }
    Stack.push_back({Path, "", 0, Object});
    return true;
  }
  bool Close() {
    Stack.pop_back();
    return true;
  }
};

Json ParseJson(const std::string& Text, const std::string& File) {
  CheckText(Text, File);
  MemberCounter Counter;
  try {
    Json::sax_parse(Text, &Counter);
  } catch (const Json::exception&) {
    // Reported by the parse below.
  }
  if (Counter.Crowded)
    throw ProfileError(File, *Counter.Crowded,
                       "more than " + std::to_string(kMaxMembers) + (Counter.CrowdedList ? " entries" : " members"));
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
    // Each value keeps the file it came from, so a problem found later names that file.
    P.Origins = std::move(Base.Origins);
    if (P.Origins.empty()) RecordOrigins(Base.Data, "", Base.File, P.Origins);
    RecordOrigins(Own, "", File, P.Origins);
    P.Origins["name"] = File;
  }
  // The own file's name wins over the base profile's name.
  P.Data["name"] = P.Name;
  return P;
}

}  // namespace

Profile LoadProfile(const std::string& FileOrName) {
  // The profile named on the command line: its problems are its own, not an "extends".
  const ProfileFiles& Files = ActiveProfileFiles();
  const char* BuiltIn = BuiltInText(FileOrName);
  if (FileOrName.empty() || (Files.Exists(FileOrName) && (Files.IsRegularFile(FileOrName) || BuiltIn == nullptr))) {
    std::string Text, Problem;
    if (!ReadProfileText(FileOrName, Text, Problem)) throw ProfileError(FileOrName, "", Problem);
    Chain Seen{Files.Identity(FileOrName)};
    // A profile named without a folder finds its "extends" in the working folder.
    fs::path Folder = fs::path(FileOrName).parent_path();
    return ParseInChain(Text, FileOrName, Folder.empty() ? "." : Folder.string(), Seen);
  }
  if (BuiltIn != nullptr) {
    Chain Seen{FileOrName + " (built-in)"};
    return ParseInChain(BuiltIn, FileOrName + " (built-in)", "", Seen);
  }
  throw ProfileError(FileOrName, "", "no such file and no built-in profile of that name");
}

Profile ParseProfile(const std::string& Text, const std::string& File, const std::string& SiblingDir) {
  Chain Seen{ActiveProfileFiles().Identity(File)};
  return ParseInChain(Text, File, SiblingDir, Seen);
}

}  // namespace sim
