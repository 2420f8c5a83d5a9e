// fwsim policy-ffs: one board profile as the policy driver's file, which the
// build's own file is; what BoardPolicyDxe publishes from it drives CoreTuneDxe
// as the simulated platform's policy from the same profile does; and bad input
// ends with one message, status 2 and nothing written.
#include "tools/fwsim/policy_ffs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "generated/dxe_driver_images.h"
#include "interfaces/pi/firmware_file_path.h"
#include "sim/platform/firmware_volume.h"
#include "tests/tools/fwsim_run.h"

namespace {

namespace fs = fwsim_test::fs;
using fwsim_test::CaseDir;
using fwsim_test::FwsimInProcess;
using fwsim_test::Slurp;

// Tests the policy-ffs command and the file it produces. The first two tests run the command line
// in this process and look at the exit status, the messages and the files on disk. The
// parameterized one calls the file-building functions directly, places the result in a simulated
// firmware volume, and compares the register writes CoreTuneDxe then makes with those from a
// platform that supplies the policy itself.
const std::string FirmwareDir = std::string(FW_BINARY_DIR) + "/firmware/";

TEST(PolicyFfs, WritesTheFileTheBuildShips) {
  std::string Built = Slurp(FirmwareDir + "BoardPolicyDxe.ffs");
  // Slurp returns an empty string for a file that cannot be opened, so a build without the images
  // lands here.
  if (Built.empty()) GTEST_SKIP() << "no PE32+ images in this build";
  fs::path Dir = CaseDir("policy_ffs");
  fwsim_test::CliRun R = FwsimInProcess({"policy-ffs", "--board", "qemu-tcg-306c3", "--image",
                                         std::string(FW_BINARY_DIR) + "/efi/BoardPolicyDxe.efi", "--out",
                                         (Dir / "p.ffs").string(), "--blob-out", (Dir / "p.bin").string()});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(Slurp(Dir / "p.ffs"), Built);
  EXPECT_EQ(Slurp(Dir / "p.bin"), Slurp(FirmwareDir + "BoardPolicy.bin"));
  fs::remove_all(Dir);
}

// The cases share one directory and the same two output paths, so a file left by one case would
// fail the later ones too. In the last case only the driver file's folder is missing: the blob
// could be written, yet must not appear.
TEST(PolicyFfs, BadInputWritesNothing) {
  fs::path Dir = CaseDir("policy_ffs_bad");
  std::ofstream(Dir / "nopolicy.json") << R"({"name": "bare", "cpu": {"threads": 1}})";
  std::ofstream(Dir / "image.efi") << "MZ";
  const std::string Out = (Dir / "out.ffs").string(), Blob = (Dir / "out.bin").string();
  const std::string Image = (Dir / "image.efi").string();
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    const char* Message;
  };
  const Case Cases[] = {
      {"no output", {"--board", "desktop-306c3"}, "--out or --blob-out is required"},
      {"unknown argument", {"--frob", "--out", Out}, "unknown argument --frob"},
      {"a profile without a policy",
       {"--board", (Dir / "nopolicy.json").string(), "--out", Out, "--image", Image},
       "policy: the profile has no policy to write"},
      {"a --set of the wrong type", {"--set", "policy.LockSettings=\"x\"", "--blob-out", Blob}, "LockSettings"},
      {"an image that is not there",
       {"--image", (Dir / "none.efi").string(), "--out", Out, "--blob-out", Blob},
       "none.efi"},
      {"an output folder that is not there",
       {"--image", Image, "--blob-out", Blob, "--out", (Dir / "no" / "out.ffs").string()},
       "cannot write"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<std::string> Args = {"policy-ffs"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    fwsim_test::CliRun R = FwsimInProcess(Args);
    EXPECT_EQ(R.Exit, 2);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_FALSE(fs::exists(Out));
    EXPECT_FALSE(fs::exists(Blob)) << "the other output is not written either";
    EXPECT_EQ(fwsim_test::LeftoverTemporaries(Dir), 0);
  }
  fs::remove_all(Dir);
}

// CoreTuneDxe programs the same registers, in the same order, whether the
// board's policy comes from the simulated platform or from BoardPolicyDxe and
// the file fwsim writes from the same profile.
class PolicyFromTheDriver : public ::testing::TestWithParam<std::string> {};

// Starts CoreTuneDxe on P and returns the board's whole register write log as "thread index value"
// strings, so comparing two results also compares order and thread. The log is not cut to this
// driver's writes: any made earlier on P are included.
std::vector<std::string> CoreTuneWrites(sim::Platform& P) {
  EXPECT_EQ(P.LoadAndStartDriver(CoreTuneDxeImage), EFI_SUCCESS);
  std::vector<std::string> Writes;
  for (const auto& W : P.TheBoard().MsrWriteLog())
    Writes.push_back(std::to_string(W.Thread) + " " + sim::Hex(W.Index) + " " + sim::Hex(W.Value));
  return Writes;
}

TEST_P(PolicyFromTheDriver, DrivesCoreTuneAsThePlatformsPolicy) {
  sim::Profile Profile = sim::LoadProfile(GetParam());
  std::vector<std::string> FromPlatform;
  {
    // The inner scope destroys this platform before the second one is built.
    sim::Platform P(Profile);
    FromPlatform = CoreTuneWrites(P);
  }
  // Two empty logs would compare equal and prove nothing.
  ASSERT_FALSE(FromPlatform.empty());
  sim::Profile Bare = Profile;
  // Only the copy loses its policy; the full Profile is still needed to build the blob below.
  Bare.Data.erase("policy");
  Bare.Data.erase("system_agent_policy");
  sim::Platform P(Bare);
  sim::FirmwareVolume& Volume = P.Find<sim::FirmwareVolumes>()->Volume(0);
  // The two image bytes are a placeholder: the driver that runs is BoardPolicyDxeImage, loaded
  // separately, and the file is there for its policy blob.
  Volume.AddFile(fwsim::PolicyDriverFile({'M', 'Z'}, fwsim::PolicyBlob(Profile)));
  sim::LoadedDriver Policy = P.LoadDriver(BoardPolicyDxeImage);
  // A device path is walked by node length, so the end node must directly follow the file node.
  // The length is stored low byte first: 20 for the file node (a 4-byte header and a 16-byte
  // GUID), then 4 for the end node.
  struct {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path{{{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof Path.File, 0}}, BoardPolicyDxeImage.FileGuid},
         {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof Path.End, 0}}};
  // Loading and starting are separate calls here so that the loaded image can be pointed at the
  // volume and file before the entry point runs. FilePath refers to the local Path, which outlives
  // the driver's run.
  P.Core().LoadedImage(Policy.Handle)->DeviceHandle = Volume.Handle;
  P.Core().LoadedImage(Policy.Handle)->FilePath = &Path.File.Header;
  ASSERT_EQ(P.StartDriver(Policy), EFI_SUCCESS);
  // CoreTuneWrites starts the driver without looking at its dependencies, so they are checked
  // here, once the policy driver has run.
  ASSERT_TRUE(P.DependenciesMet(CoreTuneDxeImage));
  EXPECT_EQ(CoreTuneWrites(P), FromPlatform);
  EXPECT_TRUE(P.Faults().empty());
}

INSTANTIATE_TEST_SUITE_P(BuiltInBoards, PolicyFromTheDriver, ::testing::ValuesIn(sim::BuiltInProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& I) {
                           // Test names may hold only letters, digits and underscores, so
                           // "qemu-tcg-306c3" becomes "qemu_tcg_306c3".
                           std::string Name = I.param;
                           for (char& C : Name)
                             if (C == '-') C = '_';
                           return Name;
                         });

}  // namespace
