// BoardPolicyDxe: the policy blob in its own FFS file, read through the volume
// the core loaded it from, published as the records the platform's own producer
// lays out from the same profile; a blob it cannot trust publishes nothing.
#include "boardpolicy/board_policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "generated/dxe_driver_images.h"
#include "interfaces/pi/firmware_file_path.h"
#include "sim/platform/board_policy_blob.h"
#include "sim/platform/ffs.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/pm_policy.h"
#include "sim/platform/system_agent_policy.h"
#include "tests/common/sim_fixture.h"

namespace {

constexpr const char* kDriver = "BoardPolicyDxe";

// The board whose policy the blob carries, and a platform without a policy of
// its own that loads the driver from a volume.
struct Board {
  sim::Profile Profile = sim::LoadProfile("ultrabook-306d4");
  sim::PlatformConfig Config = sim::ParsePlatformConfig(Profile);
  std::vector<uint8_t> Blob() const { return sim::MakeBoardPolicyBlob(*Config.Policy, Config.SystemAgentPolicy); }
};

std::string PolicylessProfile(const Board& B) {
  sim::Json P = B.Profile.Data;
  P.erase("policy");
  P.erase("system_agent_policy");
  P["firmware_volumes"] = sim::Json::array({sim::Json::array()});
  return P.dump();
}

// The driver's file: its raw sections (the blob first) and nothing a host image needs.
std::vector<uint8_t> DriverFile(const std::vector<std::vector<uint8_t>>& RawSections) {
  std::vector<std::vector<uint8_t>> Sections;
  for (auto& R : RawSections) Sections.push_back(sim::ffs::BuildSection(EFI_SECTION_RAW, R));
  return sim::ffs::BuildFile(BoardPolicyDxeImage.FileGuid, EFI_FV_FILETYPE_DRIVER, 0, sim::ffs::JoinSections(Sections));
}

class BoardPolicyTest : public ::testing::Test {
 protected:
  // Boots the driver from a volume holding File; FromVolume false: loaded as a
  // file from a disk, with no firmware-file path.
  EFI_STATUS Start(const std::vector<uint8_t>& File, bool FromVolume = true) {
    Plat = simtest::MakePlatform(PolicylessProfile(B));
    sim::FirmwareVolume& V = Plat->Find<sim::FirmwareVolumes>()->Volume(0);
    V.AddFile(File);
    sim::LoadedDriver D = Plat->LoadDriver(BoardPolicyDxeImage);
    EFI_LOADED_IMAGE_PROTOCOL* Loaded = Plat->Core().LoadedImage(D.Handle);
    Path = {};
    Path.File.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof Path.File, 0}};
    Path.File.FvFileName = BoardPolicyDxeImage.FileGuid;
    Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof Path.End, 0}};
    Loaded->DeviceHandle = V.Handle;
    Loaded->FilePath = FromVolume ? &Path.File.Header : nullptr;
    return Plat->StartDriver(D);
  }
  std::vector<std::string> DriverInstalls() {
    std::vector<std::string> Out;
    for (auto& H : Plat->Core().Handles())
      for (auto& E : H.Protocols)
        if (E.Installer == kDriver) Out.push_back(sim::GuidToString(E.Guid));
    return Out;
  }

  struct {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path{};
  Board B;
  std::unique_ptr<sim::Platform> Plat;
};

// The records the platform's producer lays out from the same profile, field by field.
TEST_F(BoardPolicyTest, PublishesTheProfilesRecords) {
  ASSERT_EQ(Start(DriverFile({B.Blob()})), EFI_SUCCESS);
  EXPECT_EQ(DriverInstalls().size(), 2u);
  auto* Pm = static_cast<PmPolicyProtocol*>(Plat->Core().Find(PM_POLICY_PROTOCOL_GUID));
  ASSERT_NE(Pm, nullptr);
  sim::PmPolicyRecords Published;
  Published.Protocol = Pm;
  Published.Config = Pm->Config;
  Published.FunctionEnables = Pm->Config->FunctionEnables;
  Published.CustomRatios = Pm->Config->CustomRatios;
  Published.PowerLimits = Pm->Config->PowerLimits;
  Published.TurboRatioLimits = Pm->Config->TurboRatioLimits;
  Published.LockSettings = Pm->Config->LockSettings;
  Published.CtdpSettings = Pm->Config->CtdpSettings;
  Published.ThermalSettings = Pm->Config->ThermalSettings;
  sim::Json FromDriver = sim::PmPolicyToJson(Published);

  auto Reference = std::make_unique<sim::Platform>(B.Profile, B.Config);
  sim::Json FromPlatform = sim::PmPolicyToJson(*sim::FindPmPolicy(*Reference));
  EXPECT_EQ(FromDriver.dump(1), FromPlatform.dump(1));
  Reference.reset();
  sim::SetActiveCore(&Plat->Core());
  sim::SetActiveBoard(&Plat->TheBoard());

  auto* Sa = static_cast<SystemAgentPolicyProtocol*>(Plat->Core().Find(SYSTEM_AGENT_POLICY_PROTOCOL_GUID));
  ASSERT_NE(Sa, nullptr);
  EXPECT_EQ(Sa->ProducerFields[0], B.Config.SystemAgentPolicy->Revision);
  ASSERT_NE(Sa->Graphics, nullptr);
  EXPECT_EQ(Sa->Graphics->VbtAddress, B.Config.SystemAgentPolicy->VbtAddress);
  EXPECT_EQ(Sa->Graphics->VbtSize, B.Config.SystemAgentPolicy->VbtSize);
  Plat->FinishBoot();
  EXPECT_TRUE(Plat->Faults().empty()) << "the section's buffer is released";
}

TEST_F(BoardPolicyTest, SystemAgentPolicyOnlyWhereTheProfileHasOne) {
  B.Config.SystemAgentPolicy.reset();
  ASSERT_EQ(Start(DriverFile({B.Blob()})), EFI_SUCCESS);
  EXPECT_NE(Plat->Core().Find(PM_POLICY_PROTOCOL_GUID), nullptr);
  EXPECT_EQ(Plat->Core().Find(SYSTEM_AGENT_POLICY_PROTOCOL_GUID), nullptr);

  B.Config.SystemAgentPolicy = sim::SystemAgentPolicyConfig{};
  B.Config.SystemAgentPolicy->GraphicsConfig = false;
  ASSERT_EQ(Start(DriverFile({B.Blob()})), EFI_SUCCESS);
  auto* Sa = static_cast<SystemAgentPolicyProtocol*>(Plat->Core().Find(SYSTEM_AGENT_POLICY_PROTOCOL_GUID));
  ASSERT_NE(Sa, nullptr);
  EXPECT_EQ(Sa->Graphics, nullptr);
}

// A blob that is not whole, not this version or not intact: an error status,
// nothing installed, the buffer released.
TEST_F(BoardPolicyTest, ABlobItCannotTrustPublishesNothing) {
  auto Patched = [&](size_t Offset, uint8_t Value, bool FixCrc) {
    std::vector<uint8_t> Blob = B.Blob();
    Blob[Offset] = Value;
    if (FixCrc) {
      uint32_t Crc =
          sim::Crc32(Blob.data() + sizeof(BoardPolicyBlobHeader), Blob.size() - sizeof(BoardPolicyBlobHeader));
      std::memcpy(Blob.data() + offsetof(BoardPolicyBlobHeader, Crc32), &Crc, 4);
    }
    return Blob;
  };
  std::vector<uint8_t> Whole = B.Blob();
  struct Case {
    const char* Name;
    std::vector<uint8_t> File;
    bool FromVolume;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"shorter than its header", DriverFile({std::vector<uint8_t>(Whole.begin(), Whole.begin() + 12)}), true,
       EFI_BAD_BUFFER_SIZE},
      {"shorter than its size", DriverFile({std::vector<uint8_t>(Whole.begin(), Whole.end() - 1)}), true,
       EFI_BAD_BUFFER_SIZE},
      {"sized for another layout", DriverFile({Patched(offsetof(BoardPolicyBlobHeader, Size), 0xD0, true)}), true,
       EFI_BAD_BUFFER_SIZE},
      {"another version", DriverFile({Patched(offsetof(BoardPolicyBlobHeader, Version), 2, true)}), true,
       EFI_INCOMPATIBLE_VERSION},
      {"not a policy blob", DriverFile({Patched(0, 'X', true)}), true, EFI_VOLUME_CORRUPTED},
      {"fails its check", DriverFile({Patched(sizeof(BoardPolicyBlob) - 1, 0x5A, false)}), true, EFI_CRC_ERROR},
      {"no raw section", DriverFile({}), true, EFI_NOT_FOUND},
      {"not loaded from a volume", DriverFile({Whole}), false, EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Start(C.File, C.FromVolume), C.Status);
    EXPECT_TRUE(DriverInstalls().empty());
    Plat->FinishBoot();
    EXPECT_TRUE(Plat->Faults().empty());
  }
}

}  // namespace
