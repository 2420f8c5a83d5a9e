#include "sim/board/profile.h"

#include <filesystem>
#include <fstream>
#include <sstream>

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

static Profile ParseWithDepth(const std::string& Text, const std::string& File, const std::string& SiblingDir,
                              int Depth);

static Profile LoadWithDepth(const std::string& FileOrName, const std::string& SiblingDir, int Depth) {
  namespace fs = std::filesystem;
  if (Depth > 8) throw ProfileError(FileOrName, "extends", "profiles extend each other in a loop");
  // A sibling file first (so a directory of profiles can extend one another), then a path, then built-ins.
  std::vector<fs::path> Candidates;
  if (!SiblingDir.empty()) Candidates.push_back(fs::path(SiblingDir) / (FileOrName + ".json"));
  Candidates.push_back(fs::path(FileOrName));
  for (const auto& Path : Candidates) {
    std::error_code Ec;
    if (fs::is_regular_file(Path, Ec)) {
      std::ifstream In(Path);
      std::stringstream Buffer;
      Buffer << In.rdbuf();
      if (!In.good() && !In.eof()) throw ProfileError(Path.string(), "", "cannot be read");
      return ParseWithDepth(Buffer.str(), Path.string(), Path.parent_path().string(), Depth);
    }
  }
  if (const char* Text = BuiltInText(FileOrName)) return ParseWithDepth(Text, FileOrName + " (built-in)", "", Depth);
  throw ProfileError(FileOrName, "", "no such file and no built-in profile of that name");
}

static Profile ParseWithDepth(const std::string& Text, const std::string& File, const std::string& SiblingDir,
                              int Depth) {
  Profile P;
  P.File = File;
  try {
    P.Data = Json::parse(Text);
  } catch (const Json::parse_error& E) {
    throw ProfileError(File, "", std::string("not valid JSON: ") + E.what());
  }
  if (!P.Data.is_object()) throw ProfileError(File, "", "a profile is a JSON object");
  for (auto It = P.Data.begin(); It != P.Data.end(); ++It) {
    bool Known = false;
    for (const char* Key : kTopLevelKeys) Known = Known || It.key() == Key;
    if (!Known) throw ProfileError(File, It.key(), "unknown key");
  }
  if (P.Data.contains("extends")) {
    const Json& Ext = P.Data["extends"];
    if (!Ext.is_string()) throw ProfileError(File, "extends", "must be the name of a profile");
    Profile Base = LoadWithDepth(Ext.get<std::string>(), SiblingDir, Depth + 1);
    Json Own = P.Data;
    Own.erase("extends");
    Own.erase("name");
    P.Data = Base.Data;
    Merge(P.Data, Own);
    P.Data.erase("extends");
  }
  if (P.Data.contains("name") && !P.Data["name"].is_string()) throw ProfileError(File, "name", "must be a string");
  P.Name = P.Data.contains("name") ? P.Data["name"].get<std::string>() : std::filesystem::path(File).stem().string();
  // The own file's name wins over the base profile's name.
  Json Raw = Json::parse(Text);
  if (Raw.contains("name") && Raw["name"].is_string())
    P.Name = Raw["name"].get<std::string>();
  else if (Raw.contains("extends"))
    P.Name = std::filesystem::path(File).stem().string();
  P.Data["name"] = P.Name;
  return P;
}

Profile LoadProfile(const std::string& FileOrName) { return LoadWithDepth(FileOrName, "", 0); }

Profile ParseProfile(const std::string& Text, const std::string& File, const std::string& SiblingDir) {
  return ParseWithDepth(Text, File, SiblingDir, 0);
}

}  // namespace sim
