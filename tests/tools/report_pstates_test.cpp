// fwsim's "coretune.pstates" section: Config TDP levels in watts, the P-state
// table with MHz, MaxTurboRatio, the turbo ratio limits written and the
// mailbox commands, as an integrator reads them.
#include <gtest/gtest.h>

#include "tools/fwsim/boot.h"

namespace {

using sim::Json;

Json PStatesOf(const std::string& ProfileJson) {
  sim::Profile P = sim::ParseProfile(ProfileJson, "test-board.json");
  fwsim::RunResult R = fwsim::RunBoard(P);
  const Json& Boot = R.Report["boots"][0];
  EXPECT_TRUE(Boot["faults"].empty()) << Boot["faults"].dump();
  return Boot["coretune"].value("pstates", Json());
}

TEST(PStatesReport, ProcessorLevelsTableTurboLimitsAndMailbox) {
  Json P =
      PStatesOf(R"({"extends": "ultrabook-306d4", "pcu_mailbox": {"replies": {"0x80000909": {"completion": 2}}}})");
  const Json& Levels = P["config_tdp_levels"];
  EXPECT_EQ(Levels["source"], "processor");
  ASSERT_EQ(Levels["levels"].size(), 3u);
  EXPECT_EQ(Levels["levels"][0]["PowerLimit1_watts"], 15.0);
  EXPECT_EQ(Levels["levels"][1]["TarRatio"], 17);

  const Json& Table = P["PStateTable"];
  EXPECT_EQ(Table["Count"], 16);
  EXPECT_EQ(Table["MaxRatio"], 28);
  ASSERT_EQ(Table["Entries"].size(), 16u);
  EXPECT_EQ(Table["Entries"][1], Json::parse(R"({"Index": 1, "Ratio": 22, "Power": 15000, "MHz": 2200})"));
  EXPECT_EQ(P["MaxTurboRatio"], 28);

  ASSERT_EQ(P["turbo_ratio_limits"]["written"].size(), 1u);
  EXPECT_EQ(P["turbo_ratio_limits"]["final"], Json::parse("[28, 28, 27, 26]"));

  const Json& Mailbox = P["pcu_mailbox_commands"];
  ASSERT_FALSE(Mailbox.empty());
  EXPECT_EQ(Mailbox[0]["command"], "0x80000909");  // the command-09 setting of this board's policy
  EXPECT_EQ(Mailbox[0]["data_sent"], "0xFFFFFFFF");
  EXPECT_EQ(Mailbox[0]["completion"], 2);
  EXPECT_EQ(Mailbox[0]["transport"], 1);
}

TEST(PStatesReport, PolicyLevelsAndNoMailboxTraffic) {
  Json P = PStatesOf(R"({"extends": "desktop-306c3", "policy": {"PmCtdpSettings": {"Mode": 1, "LevelCount": 1,
      "Level": [{"PowerLimit1": 65, "PowerLimit2": 80, "PowerLimit1Time": 8, "TarRatio": 29, "CtdpControl": 1}]}}})");
  const Json& Levels = P["config_tdp_levels"];
  EXPECT_EQ(Levels["source"], "policy");
  ASSERT_EQ(Levels["levels"].size(), 1u);
  EXPECT_EQ(Levels["levels"][0]["PowerLimit1_watts"], 65.0);
  EXPECT_EQ(Levels["levels"][0]["PowerLimit2_watts"], 80.0);
  EXPECT_EQ(P["PStateTable"]["Entries"][0]["MHz"], 3800);
  EXPECT_TRUE(P["pcu_mailbox_commands"].empty());  // class 1 part: no mailbox settings
}

// The ratio list is asked for through PStateInfoProtocol: it follows the P-state
// table, and a boot without the driver shows no list, not an earlier boot's.
TEST(PStatesReport, RatioListComesFromPStateInfoProtocol) {
  auto FirstBoot = [](const std::string& ProfileJson) {
    fwsim::RunResult R = fwsim::RunBoard(sim::ParseProfile(ProfileJson, "test-board.json"));
    return R.Report["boots"][0];
  };
  Json Boot = FirstBoot(R"({"extends": "ultrabook-306d4"})");
  const Json& Table = Boot["coretune"]["pstates"]["PStateTable"];
  const Json& List = Boot["PStateRatioList"];
  ASSERT_EQ(List["Count"], Table["Count"]);
  ASSERT_EQ(List["Ratios"].size(), Table["Entries"].size());
  for (size_t I = 0; I < List["Ratios"].size(); ++I) EXPECT_EQ(List["Ratios"][I], Table["Entries"][I]["Ratio"]);

  Boot = FirstBoot(R"({"extends": "ultrabook-306d4",
      "faults": {"absent_protocols": ["1279E288-24CD-47E9-96BA-D7A38C17BD64"]}})");
  EXPECT_FALSE(Boot["coretune"]["dispatched"].get<bool>());
  EXPECT_EQ(Boot["PStateRatioList"], Json::parse(R"({"Count": 0, "Ratios": []})"));
}

}  // namespace
