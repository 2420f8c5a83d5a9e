// A profile's files come only from the ProfileFiles in use: the profile fuzzer
// relies on this to keep every input away from real files.
#include <gtest/gtest.h>

#include <map>

#include "sim/profile/config_reader.h"
#include "sim/platform/config.h"

namespace {

class MemoryFiles : public sim::ProfileFiles {
 public:
  std::string Identity(const std::string& Name) const override { return Name; }
  bool Exists(const std::string& Name) const override { return IsRegularFile(Name); }
  bool IsRegularFile(const std::string& Name) const override { return Files.count(Name) != 0; }
  bool Read(const std::string& Name, uint64_t Limit, std::vector<uint8_t>& Bytes,
            std::string& Problem) const override {
    auto It = Files.find(Name);
    if (It == Files.end() || It->second.size() > Limit) return Problem = "not here: " + Name, false;
    Bytes.assign(It->second.begin(), It->second.end());
    return true;
  }
  std::map<std::string, std::string> Files;
};

// Files in place of the file system while it lives.
struct UseFiles {
  explicit UseFiles(const sim::ProfileFiles& Files) { sim::SetProfileFiles(&Files); }
  ~UseFiles() { sim::SetProfileFiles(nullptr); }
};

std::string ErrorOf(const std::string& Text) {
  try {
    sim::ParsePlatformConfig(sim::ParseProfile(Text, "/mem/board.json", "/mem"));
    return "";
  } catch (const sim::ProfileError& E) {
    return E.what();
  }
}

TEST(ProfileFiles, ExtendsAndContentFilesAreReadThroughTheGivenFiles) {
  MemoryFiles Files;
  Files.Files["/mem/base.json"] = R"({"extends": "mobile-40651", "cpu": {"threads": 6}})";
  Files.Files["/mem/raw.bin"] = "\x01\x02\x03";
  // Relative names are taken from the profile's own directory, as it is a file.
  const std::string Text = R"({"extends": "base", "firmware_volumes": [[{"guid": "299141BB-211A-48A5-92C0-6F9A0A3A006E",
                                                                        "content_file": "raw.bin"}]]})";
  Files.Files["/mem/board.json"] = Text;
  UseFiles Use(Files);
  sim::Profile P = sim::ParseProfile(Text, "/mem/board.json", "/mem");
  sim::PlatformConfig C = sim::ParsePlatformConfig(P);
  EXPECT_EQ(C.Board.Cpu.Threads, 6u);
  ASSERT_EQ(C.FirmwareVolumes->size(), 1u);
  const std::vector<uint8_t>& File = (*C.FirmwareVolumes)[0].Files[0].File;
  EXPECT_EQ(std::vector<uint8_t>(File.end() - 3, File.end()), (std::vector<uint8_t>{1, 2, 3}));
}

// Files that exist on disk are out of reach when the given files do not hold them.
TEST(ProfileFiles, RealFilesAreOutOfReach) {
  MemoryFiles Files;
  UseFiles Use(Files);
  const std::string Boards = std::string(FW_SOURCE_DIR) + "/sim/boards/";
  EXPECT_NE(ErrorOf(R"({"extends": ")" + Boards + R"(mobile-40651.json", "cpu": {"threads": 2}})")
                .find("/mem/board.json: extends: \"" + Boards + "mobile-40651.json\": no such file"),
            std::string::npos);
  EXPECT_NE(ErrorOf(R"({"firmware_volumes": [[{"ffs": ")" + Boards + R"(desktop-306c3.json"}]]})")
                .find("/mem/board.json: firmware_volumes[0][0].ffs: not here: " + Boards + "desktop-306c3.json"),
            std::string::npos);
  EXPECT_NE(ErrorOf(R"({"flash": {"image": ")" + Boards + R"(desktop-306c3.json"}})")
                .find("/mem/board.json: flash.image: not here"),
            std::string::npos);
}

}  // namespace
