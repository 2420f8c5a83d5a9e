// What the flow decided, as the report shows it: calls that failed, tables as
// installed, the order of register writes and the flash after every boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "tools/fwsim/boot.h"

namespace {

using sim::Json;

fwsim::RunResult Boots(const std::string& ProfileJson, const fwsim::RunOptions& Options = {}) {
  return fwsim::RunBoard(sim::ParseProfile(ProfileJson, "test-board.json"), Options);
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
  fwsim::RunOptions Options;
  Options.FlashImageOut = (Dir / "flash.bin").string();
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3", "variables": {"UpdateBackupBIOSImage":
      {"guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8", "attributes": 7, "data": "01"}}})",
                             Options);
  EXPECT_TRUE(R.FileErrors.empty());
  ASSERT_EQ(R.Report["boots"].size(), 2u);
  auto Read = [](const fs::path& P) {
    std::ifstream In(P, std::ios::binary);
    std::string Bytes(fs::exists(P) ? fs::file_size(P) : 0, '\0');
    In.read(Bytes.data(), std::streamsize(Bytes.size()));
    return Bytes;
  };
  std::string First = Read(Dir / "flash.bin.boot1"), Second = Read(Dir / "flash.bin.boot2");
  ASSERT_FALSE(First.empty());
  EXPECT_EQ(First.size(), Second.size());
  EXPECT_NE(First, Second) << "boot 2 mirrored";
  EXPECT_EQ(Read(Dir / "flash.bin"), Second);
  EXPECT_FALSE(fs::exists(Dir / "flash.bin.boot3"));

  fs::remove_all(Dir);  // a single boot writes the plain file only
  fs::create_directories(Dir);
  Boots(R"({"extends": "desktop-306c3"})", Options);
  EXPECT_TRUE(fs::exists(Dir / "flash.bin"));
  EXPECT_FALSE(fs::exists(Dir / "flash.bin.boot1"));
  fs::remove_all(Dir);
}

// A backup request on desktop-306c3 with the given extra profile keys; the
// boot that ran the mirror (the last one: the request asks for it at once).
const Json& MirrorBoot(fwsim::RunResult& R, const std::string& Extra) {
  R = Boots(R"({"extends": "desktop-306c3-backup")" + Extra + "}");
  return R.Report["boots"].back()["flashmirror"];
}

// Each region's status as the report reads it from the platform's side (the
// backup against the primary, the markers, the commands that reached the
// controller), checked against what the driver itself showed: the success
// message appears exactly when every region verified.
TEST(DecisionsReport, MirrorStatusOfEachRegion) {
  struct Case {
    const char* Name;
    std::string Extra;
    std::vector<std::string> Status;
    const char* FailedAt;
    const char* Cause = nullptr;  // of the last region with a marker that failed
  };
  const Case Cases[] = {
      {"every region copied", "", {"verified", "verified", "verified", "verified"}, nullptr},
      {"a bit of region 1's backup stays 1",
       R"(, "flash": {"stuck_bits": [{"address": "0xE00010", "mask": "0x01"}]})",
       {"verified", "verify-failed", "skipped", "skipped"},
       "0xFFE00000"},
      {"PR2 protects one sector of region 2's backup",
       R"(, "flash": {"protected_ranges": ["0x8FFF0B00", "0x0", "0x8B850B85", "0x0", "0x0"]})",
       {"verified", "verified", "erase-failed", "skipped"},
       "0xFFB80000"},
      // A marker that did not read back ends nothing.
      {"the first marker will not program",
       R"(, "flash": {"stuck_bits": [{"address": "0xE20070", "mask": "0x02"}]})",
       {"marker-failed", "verified", "verified", "verified"},
       "0xFFE20070",
       "reads 0x3: a bit did not program"},
      {"the last marker will not program",
       R"(, "flash": {"stuck_bits": [{"address": "0xE20071", "mask": "0x02"}]})",
       {"verified", "verified", "verified", "marker-failed"},
       "0xFFE20071",
       "reads 0x3: a bit did not program"},
      {"no SMM request record for the markers",
       R"(, "faults": {"absent_protocols": ["91BA534A-8E06-4CA6-8915-5F258BE1DC9C"]})",
       {"marker-failed", "verified", "verified", "marker-failed"},
       "0xFFE20071",
       "never posted: the driver found no SMM request record"},
      {"SMM-only writes and no SMM handler", R"(, "flash": {"bios_control": "0x22"}, "smm": {"handler": false})",
       {"erase-failed", "skipped", "skipped", "skipped"},
       "0xFFE20000"},
      {"no SPI protocol", R"(, "spi": {"absent": true})",
       {"no-spi-protocol", "skipped", "skipped", "skipped"},
       nullptr},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fwsim::RunResult R;
    const Json& M = MirrorBoot(R, C.Extra);
    std::vector<std::string> Status;
    Json FailedAt = nullptr, Cause = nullptr;
    for (const Json& Region : M["regions"]) {
      Status.push_back(Region["status"].get<std::string>());
      if (!Region["failed_at"].is_null()) FailedAt = Region["failed_at"];
      if (Region.contains("cause")) Cause = Region["cause"];
    }
    EXPECT_EQ(Status, C.Status);
    EXPECT_EQ(FailedAt, C.FailedAt ? Json(C.FailedAt) : Json(nullptr));
    if (C.Cause) {
      ASSERT_TRUE(Cause.is_string());
      EXPECT_NE(Cause.get<std::string>().find(C.Cause), std::string::npos) << Cause;
    } else {
      EXPECT_TRUE(Cause.is_null()) << Cause;
    }
    bool AllVerified = C.Status == std::vector<std::string>(4, "verified");
    EXPECT_EQ(M["messages"].size(), AllVerified ? 1u : 0u) << M["messages"].dump();
  }
}

// A cause that stays (the driver never finds the SMM request record the markers
// go through): every boot copies every region, fails at the end for want of its
// markers and says why, and the request stays for the next.
TEST(DecisionsReport, MarkersThatNeverTakeFailEveryBootWithTheirCause) {
  fwsim::RunOptions Four;
  Four.Boots = 4;
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3-backup",
      "faults": {"absent_protocols": ["91BA534A-8E06-4CA6-8915-5F258BE1DC9C"]}})",
                             Four);
  const Json& Runs = R.Report["boots"];
  ASSERT_EQ(Runs.size(), 4u);  // the reset for request 1, then three attempts
  for (size_t B = 1; B < Runs.size(); ++B) {
    SCOPED_TRACE("boot " + std::to_string(B + 1));
    const Json& M = Runs[B]["flashmirror"];
    std::vector<std::string> Status;
    for (const Json& Region : M["regions"]) {
      Status.push_back(Region["status"]);
      EXPECT_EQ(Region["blocks_programmed"], Region["blocks"].size()) << "every block copied";
      if (Region["status"] == "marker-failed") {
        EXPECT_EQ(Region["cause"], "never posted: the driver found no SMM request record");
      }
    }
    EXPECT_EQ(Status, (std::vector<std::string>{"marker-failed", "verified", "verified", "marker-failed"}));
    EXPECT_TRUE(M["messages"].empty());
    EXPECT_EQ(M["after_boot"]["UpdateBackupBIOSImage"]["data"], "02");
  }
  EXPECT_NE(R.Text.find("(never posted: the driver found no SMM request record)"), std::string::npos);
}

// A boot without a request decides nothing; a power cut ends the flow in the
// region being written and the next boot copies everything.
TEST(DecisionsReport, MirrorStatusWithoutRequestAndAcrossAPowerCut) {
  fwsim::RunResult Idle = Boots(R"({"extends": "desktop-306c3"})");
  for (const Json& Region : Idle.Report["boots"][0]["flashmirror"]["regions"])
    EXPECT_EQ(Region["status"], "not-requested");

  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3-backup", "flash": {"power_cut_after": 300}})");
  const Json& BootsRun = R.Report["boots"];
  ASSERT_EQ(BootsRun.size(), 3u);  // reset for the request, the cut, the mirror
  std::vector<std::string> Cut, Next;
  for (const Json& Region : BootsRun[1]["flashmirror"]["regions"]) Cut.push_back(Region["status"]);
  for (const Json& Region : BootsRun[2]["flashmirror"]["regions"]) Next.push_back(Region["status"]);
  EXPECT_TRUE(BootsRun[1]["flashmirror"]["power_cut"].get<bool>());
  EXPECT_EQ(Cut, (std::vector<std::string>{"interrupted", "not-reached", "not-reached", "not-reached"}));
  EXPECT_EQ(Next, std::vector<std::string>(4, "verified"));
}

// A cut inside the mirror's first erase (command 2, after the status write
// that opens the part): the report names the command and the bytes it left
// unstable, and the block they lie in matches nothing.
TEST(DecisionsReport, APowerCutInsideACommandAndTheBytesItLeftUnstable) {
  fwsim::RunResult R = Boots(
      R"({"extends": "desktop-306c3-backup", "flash": {"power_cut_inside": {"command": 2, "progress": 50, "seed": 1}}})");
  const Json& BootsRun = R.Report["boots"];
  ASSERT_EQ(BootsRun.size(), 3u);  // reset for the request, the cut, the mirror
  const Json& Cut = BootsRun[1]["flashmirror"];
  EXPECT_TRUE(Cut["power_cut"].get<bool>());
  EXPECT_EQ(Cut["power_cut_inside"], Json::parse(R"({"command": 2, "progress": 50, "seed": 1, "opcode": "erase",
                                                     "address": "0xFFE20000"})"));
  ASSERT_TRUE(Cut["part"].contains("unstable_bytes")) << Cut["part"].dump();
  EXPECT_GT(Cut["part"]["unstable_bytes"].get<unsigned>(), 0u);
  uint64_t First = std::stoull(Cut["part"]["first_unstable"].get<std::string>(), nullptr, 16);
  EXPECT_GE(First, 0xFFE20000u);
  EXPECT_LT(First, 0xFFE21000u);
  EXPECT_EQ(Cut["regions"][0]["status"], "interrupted");
  EXPECT_FALSE(Cut["regions"][0]["blocks"][0]["matches_primary"].get<bool>());
  const Json& Next = BootsRun[2]["flashmirror"];
  EXPECT_FALSE(Next.contains("power_cut_inside"));
  EXPECT_FALSE(Next["part"].contains("unstable_bytes")) << "the next mirror erased them";
  for (const Json& Region : Next["regions"]) EXPECT_EQ(Region["status"], "verified");
}

// The probe as the controller saw it: the entry of the probe list Init
// accepted, the part's ID and the BIOS start offset the driver wrote into that
// table afterwards (the table is offered to Init holding 0x200000, which is
// not an offset the driver computed and is never reported as one).
TEST(DecisionsReport, AcceptedProbeTableAndBiosStartOffset) {
  struct Case {
    const char* Name;
    std::string Extra;
    Json AcceptedTable, PartId;
    bool PartAccepted;
    Json Offset;
  };
  const Case Cases[] = {
      {"the default 16 MiB part", "", 0, "0xEF4018", true, "0x400000"},
      {"another maker's 16 MiB part, Init refusing the first three tables",
       R"(, "flash": {"jedec_id": "0x20BA18"}, "spi": {"init_rejects": 3})", 3, "0x20BA18", true, "0x400000"},
      {"that part with table 0 accepted: not in table 0's row", R"(, "flash": {"jedec_id": "0x20BA18"})", 0,
       "0x20BA18", false, nullptr},
      {"a listed 8 MiB part, smaller than the BIOS image",
       R"(, "flash": {"jedec_id": "0xEF4017", "size": "0x800000", "fill": []})", 0, "0xEF4017", false, nullptr},
      // Each probe offers all eight tables: the first finds none, the second gets
      // table 2 (no such part in its row), the third table 0.
      {"Init refusing its first ten calls", R"(, "spi": {"init_rejects": 10})", 0, "0xEF4018", true, "0x400000"},
      {"Init refusing every table", R"(, "spi": {"init_rejects": 4294967295})", nullptr, nullptr, false, nullptr},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fwsim::RunResult R;
    const Json& Probe = MirrorBoot(R, C.Extra)["probe"];
    EXPECT_EQ(Probe["accepted_table"], C.AcceptedTable) << Probe.dump();
    EXPECT_EQ(Probe["part_id"], C.PartId);
    EXPECT_EQ(Probe["part_accepted"], C.PartAccepted);
    EXPECT_EQ(Probe["bios_start_offset"], C.Offset);
    EXPECT_GE(Probe["init_calls"].get<unsigned>(), C.AcceptedTable.is_null() ? 8u : C.AcceptedTable.get<unsigned>() + 1);
  }
  // With the part identified, the backup lands where that offset puts it.
  fwsim::RunResult R;
  const Json& M = MirrorBoot(R, R"(, "flash": {"jedec_id": "0x20BA18"}, "spi": {"init_rejects": 3})");
  for (const Json& Region : M["regions"]) EXPECT_EQ(Region["status"], "verified");
}

}  // namespace
