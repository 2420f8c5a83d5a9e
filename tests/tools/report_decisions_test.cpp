// What the flow decided, as the report shows it: calls that failed, tables as
// installed, the order of register writes and the flash after every boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "tools/fwsim/boot.h"
#include "tools/fwsim/flashmirror_options.h"

namespace {

using sim::Json;

fwsim::RunResult Boots(const std::string& ProfileJson) {
  return fwsim::RunBoard(sim::ParseProfile(ProfileJson, "test-board.json"));
}

// A request variable stored with other attributes than the driver's cannot be
// rewritten: the failure is listed in that boot, with the status the core gave.
TEST(DecisionsReport, FailedSetVariableIsListedPerBoot) {
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3", "variables": {"UpdateBackupBIOSImage":
      {"guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8", "attributes": 3, "data": "01"}}})");
  const Json& First = R.Report["boots"][0];
  ASSERT_FALSE(First["failed_set_variables"].empty()) << First.dump();
  EXPECT_EQ(First["failed_set_variables"][0],
            Json::parse(R"({"name": "UpdateBackupBIOSImage", "guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8",
                            "status": "0x8000000000000002"})"));

  fwsim::RunResult Clean = Boots(R"({"extends": "desktop-306c3"})");
  for (auto& Boot : Clean.Report["boots"]) EXPECT_EQ(Boot["failed_set_variables"], Json::array());
}

// The FADT the OS gets: the driver's C3 latency in the table that replaced the
// platform's, with the platform's register blocks and DSDT address kept.
TEST(DecisionsReport, InstalledFadtFieldsByName) {
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3"})");
  const Json& Boot = R.Report["boots"][0];
  const Json& Fadt = Boot["fadt"];
  ASSERT_TRUE(Fadt.is_object()) << Boot["acpi_tables"].dump();
  EXPECT_EQ(Fadt["Signature"], "FACP");
  EXPECT_EQ(Fadt["origin"], "CoreTuneDxe");
  EXPECT_EQ(Fadt["P_LVL3_LAT"], 57);
  auto Address = [&](const char* Name) { return std::stoull(Fadt[Name].get<std::string>(), nullptr, 16); };
  ASSERT_NE(Address("PM1a_EVT_BLK"), 0u);
  EXPECT_EQ(Address("PM1a_CNT_BLK"), Address("PM1a_EVT_BLK") + 4);
  EXPECT_EQ(Address("PM_TMR_BLK"), Address("PM1a_EVT_BLK") + 8);
  EXPECT_EQ(Fadt["PM_TMR_LEN"], 4);
}

// Every write in order on the processor that made it: replaying a processor's
// log gives its final MSR values, and nothing is logged on the wrong one.
TEST(DecisionsReport, MsrWritesInOrderPerProcessor) {
  fwsim::RunResult R = Boots(R"({"extends": "ultrabook-306d4"})");
  const Json& Boot = R.Report["boots"][0];
  ASSERT_GT(Boot["cpus"].size(), 1u);
  for (size_t T = 0; T < Boot["cpus"].size(); ++T) {
    SCOPED_TRACE("processor " + std::to_string(T));
    const Json& Cpu = Boot["cpus"][T];
    std::map<std::string, Json> Replayed, Final;
    for (const Json& W : Cpu["msr_writes"]) Replayed[W["index"].get<std::string>()] = W["value"];
    for (auto It = Cpu["msrs"].begin(); It != Cpu["msrs"].end(); ++It) Final[It.key()] = *It;
    EXPECT_EQ(Replayed, Final);
  }
  EXPECT_FALSE(Boot["cpus"][0]["msr_writes"].empty());
}

// With a request to mirror after a reset, boot 1 copies nothing and boot 2
// mirrors: each boot's image is its own file and the plain name holds the last.
TEST(DecisionsReport, FlashImageAfterEachBoot) {
  namespace fs = std::filesystem;
  fs::path Dir = fs::temp_directory_path() / ("fwsim_flash_boots_" + std::to_string(getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  fwsim::FlashImageOut = (Dir / "flash.bin").string();
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3", "variables": {"UpdateBackupBIOSImage":
      {"guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8", "attributes": 7, "data": "01"}}})");
  fwsim::FlashImageOut.clear();
  ASSERT_EQ(R.Report["boots"].size(), 2u);
  auto Read = [](const fs::path& P) {
    std::ifstream In(P, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  };
  std::string First = Read(Dir / "flash.bin.boot1"), Second = Read(Dir / "flash.bin.boot2");
  ASSERT_FALSE(First.empty());
  EXPECT_EQ(First.size(), Second.size());
  EXPECT_NE(First, Second) << "boot 2 mirrored";
  EXPECT_EQ(Read(Dir / "flash.bin"), Second);
  EXPECT_FALSE(fs::exists(Dir / "flash.bin.boot3"));

  fs::remove_all(Dir);  // a single boot writes the plain file only
  fs::create_directories(Dir);
  fwsim::FlashImageOut = (Dir / "flash.bin").string();
  Boots(R"({"extends": "desktop-306c3"})");
  fwsim::FlashImageOut.clear();
  EXPECT_TRUE(fs::exists(Dir / "flash.bin"));
  EXPECT_FALSE(fs::exists(Dir / "flash.bin.boot1"));
  fs::remove_all(Dir);
}

}  // namespace
