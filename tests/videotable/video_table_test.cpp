// VideoTableDxe against the simulated firmware volumes and system-agent policy:
// the policy record it publishes, the table search across volumes, and what
// reaches GraphicsConfig.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "generated/dxe_driver_images.h"
#include "interfaces/videotable/gop_policy.h"
#include "interfaces/videotable/vbt_file.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/system_agent_policy.h"
#include "tests/common/sim_fixture.h"
#include "videotable/videotable.h"

namespace {

using sim::Json;

// The profile starts the graphics record with these values, so finding them after a boot shows
// that the driver did not replace them.
constexpr uint64_t kInitialVbtAddress = 0x5A5A0000;
constexpr uint32_t kInitialVbtSize = 77;
// Preset in the output variables before calls that must fail, so that a write to them shows.
constexpr uint64_t kUntouchedAddress = 0x1111222233334444;
constexpr uint32_t kUntouchedSize = 0x55667788;

const char* const kVbtGuid = "878AC2CC-5343-46F2-B563-51F89DAF56BA";
const char* const kOtherGuid = "0B7D8E2A-6C41-4F3E-9A5D-2E81C47F0A13";

// Values wrap at 256 and, since 7 is odd, do not repeat within 256 bytes, so shifted or mixed-up
// content shows. Pattern(0x24, 3) is 24 2B 32.
std::vector<uint8_t> Pattern(uint8_t First, size_t Count) {
  std::vector<uint8_t> Bytes(Count);
  for (size_t I = 0; I < Count; ++I) Bytes[I] = uint8_t(First + I * 7);
  return Bytes;
}

// The two contents differ in length and in bytes, so either the size or the content tells which
// copy was delivered.
const std::vector<uint8_t> kTable = Pattern(0x24, 70);
const std::vector<uint8_t> kOtherCopy = Pattern(0x90, 33);

std::string HexOf(const std::vector<uint8_t>& Bytes) {
  std::string Text;
  char Byte[3];
  for (uint8_t B : Bytes) std::snprintf(Byte, sizeof Byte, "%02X", B), Text += Byte;
  return Text;
}

Json File(const char* Guid, const std::vector<uint8_t>& Content) {
  return {{"guid", Guid}, {"content", HexOf(Content)}};
}

Json DefaultSaPolicy() { return {{"vbt_address", kInitialVbtAddress}, {"vbt_size", kInitialVbtSize}}; }

// Each test calls Boot first; the other helpers then look into the platform it built. Reads and
// pool buffers are told apart by the name of the image that was running: "VideoTableDxe" for
// start-up and "GraphicsDxe" for later calls.
class VideoTableTest : public ::testing::Test {
 protected:
  // Volumes (null: no "firmware_volumes" key) and the system-agent policy (null: absent).
  void Boot(const Json& Volumes, const Json& SaPolicy = DefaultSaPolicy()) {
    Json Profile = Json::parse(simtest::MinimalProfile());
    if (!Volumes.is_null()) Profile["firmware_volumes"] = Volumes;
    if (!SaPolicy.is_null()) Profile["system_agent_policy"] = SaPolicy;
    // Replaces the platform of an earlier Boot, so loops can boot once per case. Pointers and
    // references obtained through the old platform must not be used after this.
    Plat = simtest::MakePlatform(Profile.dump());
    sim::LoadedDriver Loaded;
    Entry = Plat->LoadAndStartDriver(VideoTableDxeImage, &Loaded);
    Image = Loaded.Handle;
  }

  sim::FirmwareCore& Core() { return Plat->Core(); }

  GopPolicyProtocol* Policy() {
    return static_cast<GopPolicyProtocol*>(Core().HandleInterface(Image, GOP_POLICY_PROTOCOL_GUID));
  }

  // Needs a boot with a system-agent policy, because the result of Find is not checked. Tests that
  // leave the policy out must not call it.
  sim::SaGraphicsRecord& Graphics() { return Plat->Find<sim::SystemAgentPolicy>()->Graphics; }

  // Called the way the graphics driver calls it, after the entry point.
  EFI_STATUS CallGetVideoTable(uint64_t& Address, uint32_t& Size) {
    // Stays EFI_ABORTED if the callback never runs, so that cannot pass for success.
    EFI_STATUS Status = EFI_ABORTED;
    Plat->RunAs("GraphicsDxe", [&] { Status = Policy()->GetVideoTable(&Address, &Size); });
    return Status;
  }

  // Which volumes were read for the table, in order, with the status each gave.
  std::vector<std::pair<size_t, EFI_STATUS>> TableReads(const std::string& Caller) {
    std::vector<std::pair<size_t, EFI_STATUS>> Reads;
    if (auto* Volumes = Plat->Find<sim::FirmwareVolumes>())
      for (const auto& R : Volumes->Reads())
        if (R.Caller == Caller && GuidEquals(R.Name, VBT_FILE_GUID)) Reads.push_back({R.Volume, R.Status});
    return Reads;
  }

  // Live pool buffers allocated while the named image ran.
  std::vector<sim::PoolBuffer> LiveBuffersOf(const std::string& Owner) {
    std::vector<sim::PoolBuffer> Found;
    for (const auto& [Address, B] : Core().LiveBuffers())
      if (B.Owner == Owner) Found.push_back(B);
    return Found;
  }

  std::vector<uint8_t> TableAt(uint64_t Address, size_t Size) {
    // Looks the address up before reading memory, so a wrong address gives an empty vector and a
    // failed comparison instead of a stray read. The address has to be the start of a live buffer,
    // and the buffer may be larger than Size but not smaller.
    const sim::PoolBuffer* B = Core().FindBuffer(reinterpret_cast<const void*>(Address));
    if (B == nullptr || B->Address != Address || B->Size < Size) return {};
    auto* Bytes = reinterpret_cast<const uint8_t*>(Address);
    return std::vector<uint8_t>(Bytes, Bytes + Size);
  }

  std::unique_ptr<sim::Platform> Plat;
  EFI_STATUS Entry = EFI_ABORTED;
  EFI_HANDLE Image = nullptr;
};

TEST_F(VideoTableTest, PublishesThePolicyRecordOnItsImageHandle) {
  Boot(Json::array({Json::array({File(kVbtGuid, kTable)})}));
  ASSERT_EQ(Entry, EFI_SUCCESS);
  GopPolicyProtocol* P = Policy();
  ASSERT_NE(P, nullptr) << "GopPolicyProtocol is not on the image handle";
  EXPECT_EQ(Core().Find(GOP_POLICY_PROTOCOL_GUID), P);
  auto* Raw = reinterpret_cast<const uint8_t*>(P);
  EXPECT_EQ(P->Revision, 1u);
  // Revision takes bytes 0 to 3 and the function pointer after it needs 8-byte alignment, which
  // leaves bytes 4 to 7 as padding.
  EXPECT_EQ(Raw[4] | Raw[5] | Raw[6] | Raw[7], 0) << "alignment bytes are cleared";
  EXPECT_NE(P->GetLidState, nullptr);
  EXPECT_NE(P->GetVideoTable, nullptr);
}

// The search stops at the first volume that delivers the table; volumes before it fail in different ways.
TEST_F(VideoTableTest, EntryHandsOverTheTableFromTheFirstVolumeThatDeliversIt) {
  struct Case {
    const char* Name;
    Json Volumes;
    std::vector<std::pair<size_t, EFI_STATUS>> Reads;
  };
  const Json Holding = Json::array({File(kVbtGuid, kTable)});
  const Json HoldingOtherCopy = Json::array({File(kVbtGuid, kOtherCopy)});
  // The volumes passed over carry the 33-byte content, so a table taken from the wrong one shows
  // in both size and bytes. A volume whose interface cannot be obtained has no entry in Reads,
  // because no read of it is ever made.
  const std::vector<Case> Cases = {
      {"first volume lacks the file",
       Json::array({Json::array({File(kOtherGuid, kOtherCopy)}), Holding}),
       {{0, EFI_NOT_FOUND}, {1, EFI_SUCCESS}}},
      {"first volume fails to read",
       Json::array({{{"files", HoldingOtherCopy}, {"read_file_status", EFI_DEVICE_ERROR}}, Holding}),
       {{0, EFI_DEVICE_ERROR}, {1, EFI_SUCCESS}}},
      {"first volume's interface cannot be obtained",
       Json::array({{{"files", HoldingOtherCopy}, {"unobtainable", true}}, Holding}),
       {{1, EFI_SUCCESS}}},
      {"both hold a copy: the first wins", Json::array({Holding, HoldingOtherCopy}), {{0, EFI_SUCCESS}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Boot(C.Volumes);
    EXPECT_EQ(Entry, EFI_SUCCESS);
    EXPECT_EQ(TableReads("VideoTableDxe"), C.Reads);
    EXPECT_EQ(Graphics().VbtSize, kTable.size());
    EXPECT_EQ(TableAt(Graphics().VbtAddress, kTable.size()), kTable);
    // The table buffer is all that start-up leaves behind: the handle array is freed.
    auto Live = LiveBuffersOf("VideoTableDxe");
    ASSERT_EQ(Live.size(), 1u);
    EXPECT_EQ(Live[0].Address, Graphics().VbtAddress);
    EXPECT_EQ(Live[0].Type, EfiBootServicesData);
  }
}

TEST_F(VideoTableTest, NoTableAnywhereReturnsTheLastFailureAndTouchesNothing) {
  struct Case {
    const char* Name;
    Json Volumes;
    EFI_STATUS Expected;
  };
  const Json Lacking = Json::array({File(kOtherGuid, kOtherCopy)});
  const Json Failing = {{"files", Json::array({File(kVbtGuid, kTable)})}, {"read_file_status", EFI_DEVICE_ERROR}};
  const Json Unobtainable = {{"files", Json::array({File(kVbtGuid, kTable)})}, {"unobtainable", true}};
  // The expected status is that of the last read tried, or EFI_NOT_FOUND when nothing could be
  // read. A volume whose interface cannot be obtained leaves the status alone, so failing, then
  // unobtainable stays EFI_DEVICE_ERROR. The null entry makes Boot leave out the
  // "firmware_volumes" key.
  const std::vector<Case> Cases = {
      {"lacking, then failing", Json::array({Lacking, Failing}), EFI_DEVICE_ERROR},
      {"failing, then lacking", Json::array({Failing, Lacking}), EFI_NOT_FOUND},
      {"failing, then unobtainable", Json::array({Failing, Unobtainable}), EFI_DEVICE_ERROR},
      {"no volume interface obtainable", Json::array({Unobtainable, Unobtainable}), EFI_NOT_FOUND},
      {"no firmware volumes at all", nullptr, EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Boot(C.Volumes);
    // Success even with no table: the protocol has to stay installed, because the later call below
    // goes through it.
    EXPECT_EQ(Entry, EFI_SUCCESS) << "the driver stays resident";
    EXPECT_EQ(Graphics().VbtAddress, kInitialVbtAddress);
    EXPECT_EQ(Graphics().VbtSize, kInitialVbtSize);

    uint64_t Address = kUntouchedAddress;
    uint32_t Size = kUntouchedSize;
    EXPECT_EQ(CallGetVideoTable(Address, Size), C.Expected);
    EXPECT_EQ(Address, kUntouchedAddress);
    EXPECT_EQ(Size, kUntouchedSize);
    EXPECT_TRUE(LiveBuffersOf("VideoTableDxe").empty()) << "handle array left behind at start-up";
    EXPECT_TRUE(LiveBuffersOf("GraphicsDxe").empty()) << "handle array left behind by the later call";
  }
}

TEST_F(VideoTableTest, SizeAbove4GiBIsTruncatedTo32Bits) {
  Json Vbt = File(kVbtGuid, kTable);
  // The low 32 bits of 0x100000046 are 0x46, which is 70, the real length of kTable, so the
  // content can still be compared in full.
  Vbt["reported_size"] = "0x100000046";
  Boot(Json::array({Json::array({Vbt})}));
  EXPECT_EQ(Graphics().VbtSize, 0x46u);
  EXPECT_EQ(TableAt(Graphics().VbtAddress, kTable.size()), kTable);
}

TEST_F(VideoTableTest, GetLidStateIsUnsupportedAndWritesNothing) {
  Boot(Json::array({Json::array({File(kVbtGuid, kTable)})}));
  EXPECT_EQ(Policy()->GetLidState(nullptr), EFI_UNSUPPORTED);
  uint32_t Lid = 0xA5A5A5A5;
  EXPECT_EQ(Policy()->GetLidState(&Lid), EFI_UNSUPPORTED);
  EXPECT_EQ(Lid, 0xA5A5A5A5u);
}

TEST_F(VideoTableTest, EachCallReadsTheTableIntoANewBuffer) {
  Boot(Json::array({Json::array({File(kVbtGuid, kTable)})}));
  uint64_t First = 0, Second = 0;
  uint32_t FirstSize = 0, SecondSize = 0;
  ASSERT_EQ(CallGetVideoTable(First, FirstSize), EFI_SUCCESS);
  ASSERT_EQ(CallGetVideoTable(Second, SecondSize), EFI_SUCCESS);
  EXPECT_NE(First, Second);
  // The start-up buffer counts as well: a later call must not hand out the one already stored in
  // the graphics record.
  EXPECT_NE(First, Graphics().VbtAddress);
  EXPECT_NE(Second, Graphics().VbtAddress);
  EXPECT_EQ(FirstSize, kTable.size());
  EXPECT_EQ(SecondSize, kTable.size());
  EXPECT_EQ(TableAt(First, FirstSize), kTable);
  EXPECT_EQ(TableAt(Second, SecondSize), kTable);
  // Both stay with the caller; the handle arrays do not.
  EXPECT_EQ(LiveBuffersOf("GraphicsDxe").size(), 2u);
}

TEST_F(VideoTableTest, WithoutTheGraphicsRecordNoTableIsReadAtStartUp) {
  struct Case {
    const char* Name;
    Json SaPolicy;
  };
  // In both cases the volume does hold the table, so an empty read list shows that start-up never
  // searched, not that it found nothing.
  const std::vector<Case> Cases = {
      {"system-agent policy absent", nullptr},
      {"policy without a graphics record", {{"graphics_config", false}}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Boot(Json::array({Json::array({File(kVbtGuid, kTable)})}), C.SaPolicy);
    EXPECT_EQ(Entry, EFI_SUCCESS);
    ASSERT_NE(Policy(), nullptr) << "the policy protocol is installed in every case";
    EXPECT_TRUE(TableReads("VideoTableDxe").empty());
    EXPECT_TRUE(LiveBuffersOf("VideoTableDxe").empty());

    uint64_t Address = 0;
    uint32_t Size = 0;
    EXPECT_EQ(CallGetVideoTable(Address, Size), EFI_SUCCESS) << "GetVideoTable stays callable";
    // The vector comparison also covers Size: any value but 70 fails here.
    EXPECT_EQ(TableAt(Address, Size), kTable);
  }
}

TEST_F(VideoTableTest, AFailedVolumeLeavesNoStaleBufferForTheNext) {
  // The first volume fails but still leaves values in its outputs. ReadFile treats a non-null
  // buffer pointer as memory supplied by the caller, so a pointer kept from the failed read would
  // send the next volume's table into the stale buffer. The driver has to clear it between reads.
  const Json Stale = {{"files", Json::array()}, {"read_file_status", EFI_DEVICE_ERROR}, {"stale_outputs", true}};
  Boot(Json::array({Stale, Json::array({File(kVbtGuid, kTable)})}));
  const sim::FirmwareVolume& First = Plat->Find<sim::FirmwareVolumes>()->Volume(0);
  EXPECT_NE(Graphics().VbtAddress, reinterpret_cast<uint64_t>(First.Stale));
  EXPECT_EQ(Graphics().VbtSize, kTable.size());
  EXPECT_EQ(TableAt(Graphics().VbtAddress, kTable.size()), kTable);
}

TEST_F(VideoTableTest, NullOutputsAreRejectedBeforeAnyRead) {
  Boot(Json::array({Json::array({File(kVbtGuid, kTable)})}));
  uint64_t Address = kUntouchedAddress;
  uint32_t Size = kUntouchedSize;
  Plat->RunAs("GraphicsDxe", [&] {
    // Each call gets one valid output, which must stay untouched; the empty read list below shows
    // that the check comes before the search.
    EXPECT_EQ(Policy()->GetVideoTable(nullptr, &Size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Policy()->GetVideoTable(&Address, nullptr), EFI_INVALID_PARAMETER);
  });
  EXPECT_EQ(Size, kUntouchedSize);
  EXPECT_EQ(Address, kUntouchedAddress);
  EXPECT_TRUE(TableReads("GraphicsDxe").empty());
}

TEST_F(VideoTableTest, AllocationFailuresReportAnErrorAndLeakNothing) {
  Boot(Json::array({Json::array({File(kVbtGuid, kTable)})}));
  struct Case {
    const char* Name;
    uint64_t FailingAllocation;  // counted from the call: 1 = the handle array, 2 = the table buffer
    EFI_STATUS Expected;
  };
  // Without the handle array there are no volumes to search, so the result is EFI_NOT_FOUND and
  // not a memory error. Only the table buffer's failure reaches the caller as
  // EFI_OUT_OF_RESOURCES.
  const std::vector<Case> Cases = {
      {"handle array", 1, EFI_NOT_FOUND},
      {"table buffer", 2, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // FailAllocationAt is an absolute count, so the offset is added to the allocations made so
    // far. If 10 have been made, an offset of 2 makes the 12th fail, which is the table buffer of
    // the next call.
    Core().FailAllocationAt = Core().AllocationCount() + C.FailingAllocation;
    uint64_t Address = kUntouchedAddress;
    uint32_t Size = kUntouchedSize;
    EXPECT_EQ(CallGetVideoTable(Address, Size), C.Expected);
    EXPECT_EQ(Address, kUntouchedAddress);
    EXPECT_EQ(Size, kUntouchedSize);
    EXPECT_TRUE(LiveBuffersOf("GraphicsDxe").empty());
  }
}

TEST_F(VideoTableTest, ABootEndsCleanOnceTheConsumerTakesTheTable) {
  Boot(Json::array({Json::array({File(kOtherGuid, kOtherCopy)}), Json::array({File(kVbtGuid, kTable)})}));
  // Start-up leaves the table buffer live. Adopt stands for the consumer taking it over and has to
  // come before FinishBoot.
  Core().Adopt(reinterpret_cast<const void*>(Graphics().VbtAddress));
  Plat->FinishBoot();
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(Plat->Faults().empty()) << Plat->Faults().front();
}

}  // namespace
