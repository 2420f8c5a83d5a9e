// libFuzzer target: board-profile text through the whole parser: the JSON
// checks, "extends" chains and the files a profile names, into the typed
// configuration of the board and the platform. A malformed profile must end in
// a ProfileError naming the file; anything else escaping (another exception,
// a sanitizer report, a hang, runaway memory) is a finding.
//
// The parser reads every file through a fixed set held in memory, so no input
// reaches a real file. The set holds the built-in profiles and the firmware
// files they name, at the paths the parser resolves them to, the input itself
// as /fuzz/board.json, and the input's own files: after the profile text, each
// line "#file NAME" starts the file /fuzz/NAME, which runs to the next such line.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/profile/config_reader.h"
#include "sim/profile/profile.h"
#include "sim/platform/config.h"

namespace {

namespace fs = std::filesystem;

const std::string kSandbox = "/fuzz";
const std::string kFileMark = "\n#file ";

// Names are taken as the parser gives them: relative ones under the sandbox.
std::string Normal(const std::string& Name) {
  fs::path Path(Name);
  if (!Path.is_absolute()) Path = fs::path(kSandbox) / Path;
  return Path.lexically_normal().string();
}

class SandboxFiles : public sim::ProfileFiles {
 public:
  std::string Identity(const std::string& Name) const override { return Normal(Name); }
  bool Exists(const std::string& Name) const override { return IsRegularFile(Name); }
  bool IsRegularFile(const std::string& Name) const override {
    return Files.count(Normal(Name)) != 0 || Input.count(Normal(Name)) != 0;
  }
  bool Read(const std::string& Name, uint64_t Limit, std::vector<uint8_t>& Bytes,
            std::string& Problem) const override {
    if (Name.empty()) return Problem = "an empty file name", false;
    std::string Key = Normal(Name);
    const std::vector<uint8_t>* Found = Find(Input, Key);
    if (Found == nullptr) Found = Find(Files, Key);
    if (Found == nullptr) {
      bool Directory = Directories.count(Key) != 0;
      return Problem = "\"" + Name + (Directory ? "\" is not a regular file" : "\": cannot read"), false;
    }
    if (Found->size() > Limit) return Problem = "\"" + Name + "\" is too large", false;
    Bytes = *Found;
    return true;
  }

  // Files that stay for the whole run; each directory holding one is known as one.
  void AddFixed(const std::string& Name, std::vector<uint8_t> Bytes) {
    Files[Normal(Name)] = std::move(Bytes);
    for (fs::path Dir = fs::path(Normal(Name)).parent_path(); Dir != Dir.root_path(); Dir = Dir.parent_path())
      Directories.insert(Dir.string());
  }

  std::map<std::string, std::vector<uint8_t>> Input;  // this run's files

 private:
  static const std::vector<uint8_t>* Find(const std::map<std::string, std::vector<uint8_t>>& In,
                                          const std::string& Key) {
    auto It = In.find(Key);
    return It == In.end() ? nullptr : &It->second;
  }

  std::map<std::string, std::vector<uint8_t>> Files;
  std::set<std::string> Directories{"/", kSandbox};
};

SandboxFiles gFiles;

std::vector<uint8_t> ReadWhole(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Every file of Dir whose name ends in Suffix, under the same path in the sandbox.
void AddFixedFiles(const fs::path& Dir, const std::string& Suffix) {
  std::error_code Ec;
  for (auto It = fs::directory_iterator(Dir, Ec); !Ec && It != fs::directory_iterator(); It.increment(Ec)) {
    std::string Name = It->path().string();
    if (Name.size() >= Suffix.size() && Name.compare(Name.size() - Suffix.size(), Suffix.size(), Suffix) == 0)
      gFiles.AddFixed(Name, ReadWhole(It->path()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "@build/..." follows this variable; the sandbox holds the files where the build put them.
  unsetenv("FWSIM_BUILD_DIR");
  sim::SetProfileFiles(&gFiles);
  AddFixedFiles(fs::path(FW_SOURCE_DIR) / "sim" / "boards", ".json");
  AddFixedFiles(fs::path(FW_BINARY_DIR) / "firmware", ".ffs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string Text(reinterpret_cast<const char*>(Data), Size);
  gFiles.Input.clear();
  size_t Mark = Text.find(kFileMark);
  std::string Profile = Text.substr(0, Mark);
  while (Mark != std::string::npos) {
    size_t NameStart = Mark + kFileMark.size();
    size_t NameEnd = Text.find('\n', NameStart);
    if (NameEnd == std::string::npos) break;
    size_t Next = Text.find(kFileMark, NameEnd);
    std::string Body = Text.substr(NameEnd + 1, Next == std::string::npos ? std::string::npos : Next - NameEnd - 1);
    gFiles.Input[Normal(kSandbox + "/" + Text.substr(NameStart, NameEnd - NameStart))] =
        std::vector<uint8_t>(Body.begin(), Body.end());
    Mark = Next;
  }
  const std::string File = kSandbox + "/board.json";
  gFiles.Input[File] = std::vector<uint8_t>(Profile.begin(), Profile.end());

  try {
    sim::Profile P = sim::ParseProfile(Profile, File, kSandbox);
    sim::PlatformConfig Config = sim::ParsePlatformConfig(P);
    // What the flash part is given must lie inside it, whatever the numbers said.
    const sim::SpiFlashConfig& Flash = Config.Board.Flash;
    for (const sim::SpiFlashFill& Fill : Flash.Fill)
      if (Fill.At > Flash.Size || Fill.Size > Flash.Size - Fill.At) std::abort();
    if (Flash.Image != nullptr && Flash.Image->size() != Flash.Size) std::abort();
  } catch (const sim::ProfileError& E) {
    // Every message names the file it is about.
    if (E.File.empty()) std::abort();
  }
  return 0;
}
