// fwsim's "videotable" section on the default board and on boards where the
// table or the system-agent policy is missing.
#include <gtest/gtest.h>

#include "tools/fwsim/boot.h"

namespace {

using sim::Json;

// Parses the profile text, runs the board and returns a copy of the "videotable" entry of its
// first boot, so the result outlives the run. A boot that lists faults fails the calling test but
// still returns; a report without the entry yields a null Json.
Json VideoTableOf(const std::string& ProfileJson) {
  sim::Profile P = sim::ParseProfile(ProfileJson, "test-board.json");
  fwsim::RunResult R = fwsim::RunBoard(P);
  const Json& Boot = R.Report["boots"][0];
  EXPECT_TRUE(Boot["faults"].empty()) << Boot["faults"].dump();
  return Boot.value("videotable", Json());
}

TEST(VideoTableReport, DefaultBoardHandsOverTheTableFromItsSecondVolume) {
  Json V = VideoTableOf(R"({"extends": "desktop-306c3"})");
  EXPECT_EQ(V["entry_status"], "0x0");
  EXPECT_EQ(V["GopPolicyProtocol"]["Revision"], 1);
  EXPECT_EQ(V["written"], true);
  EXPECT_EQ(V["VbtSize"], 70);
  EXPECT_EQ(V["volume"], 1);
  EXPECT_EQ(V["first_bytes"].get<std::string>().substr(0, 11), "24 56 42 54") << "the table's signature";
  // The order matters: volume 0 answers EFI_NOT_FOUND and the search goes on to volume 1, which is
  // why "volume" is 1 above.
  EXPECT_EQ(V["start_up_reads"], Json::parse(R"([{"volume": 0, "status": "0x800000000000000E"},
                                                  {"volume": 1, "status": "0x0"}])"));
  const Json& Later = V["later_calls"];
  EXPECT_EQ(Later["GetLidState"]["status"], "0x8000000000000003");
  EXPECT_EQ(Later["GetLidState"]["wrote"], false);
  EXPECT_EQ(Later["GetVideoTable"]["status"], "0x0");
  EXPECT_EQ(Later["GetVideoTable"]["VbtSize"], 70);
  EXPECT_EQ(Later["GetVideoTable"]["new_buffer"], true);
  EXPECT_EQ(Later["GetVideoTable"]["same_contents"], true);
}

TEST(VideoTableReport, MissingTableOrPolicyIsShownAsSuch) {
  // One volume with no files in it, so the search finds nothing and the address and size set here
  // must come back unchanged.
  Json NoTable = VideoTableOf(R"({"extends": "desktop-306c3", "firmware_volumes": [[]],
                                  "system_agent_policy": {"vbt_address": "0x1234", "vbt_size": 9}})");
  EXPECT_EQ(NoTable["entry_status"], "0x0");
  EXPECT_EQ(NoTable["written"], false);
  EXPECT_EQ(NoTable["VbtAddress"], "0x1234");
  EXPECT_EQ(NoTable["VbtSize"], 9);
  EXPECT_TRUE(NoTable["volume"].is_null());
  EXPECT_EQ(NoTable["later_calls"]["GetVideoTable"]["status"], "0x800000000000000E");

  // With no graphics record there is nowhere to store the table, so start-up reads nothing. The
  // volumes are still the default ones, so a later GetVideoTable succeeds.
  Json NoGraphics = VideoTableOf(R"({"extends": "desktop-306c3", "system_agent_policy": {"graphics_config": false}})");
  EXPECT_EQ(NoGraphics["entry_status"], "0x0");
  EXPECT_TRUE(NoGraphics["VbtAddress"].is_null());
  EXPECT_TRUE(NoGraphics["start_up_reads"].empty());
  EXPECT_EQ(NoGraphics["later_calls"]["GetVideoTable"]["status"], "0x0");
}

}  // namespace
