/*
 * Implements a command that turns a board profile into a policy blob and writes the blob, a driver
 * file containing it, or both. PolicyFfsMain parses the arguments, loads the profile with its
 * --set changes and passes it to PolicyBlob; PolicyDriverFile then wraps the blob with the driver
 * image. The results collect in one list, which WriteAll puts on disk through PendingFile.
 * Failures are reported on Stderr and end with status 2.
 */
#include "tools/fwsim/policy_ffs.h"

#include <cstring>

#include "generated/dxe_driver_images.h"
#include "sim/profile/config_reader.h"
#include "sim/platform/board_policy_blob.h"
#include "sim/platform/config.h"
#include "tools/ffs/ffstool.h"
#include "tools/fwsim/pending_file.h"
#include "sim/profile/set_option.h"

namespace fwsim {

namespace {

// Returns 2 so that a caller can report and leave in one statement; the help option ignores that
// value and returns 0.
int Usage(std::FILE* Stderr, const std::string& Why) {
  if (!Why.empty()) std::fprintf(Stderr, "fwsim policy-ffs: %s\n", Why.c_str());
  std::fprintf(Stderr,
               "usage: fwsim policy-ffs [--board FILE|NAME] [--set KEY=VALUE]... [--image FILE] [--out FFS]\n"
               "                        [--blob-out FILE]\n");
  return 2;
}

bool ReadImage(const std::string& Path, std::vector<uint8_t>& Bytes, std::string& Problem) {
  return sim::ReadRegularFile(Path, 64u << 20, Bytes, Problem);
}

// Every output claimed before anything is written; none is left half-written.
bool WriteAll(std::vector<std::pair<std::string, std::vector<uint8_t>>>& Outputs, std::FILE* Stderr) {
  // Sized once, because a PendingFile cannot be copied. On an early return the destructors unlink
  // whatever was not committed.
  std::vector<PendingFile> Files(Outputs.size());
  std::string Error;
  for (size_t I = 0; I < Outputs.size(); ++I) {
    const std::string Bytes(Outputs[I].second.begin(), Outputs[I].second.end());
    if (!Files[I].Open(Outputs[I].first, Error) || !Files[I].Write(Bytes, Error)) {
      std::fprintf(Stderr, "fwsim policy-ffs: cannot write %s\n", Error.c_str());
      return false;
    }
  }
  // Renaming starts after every output has been written in full, so a bad path or full disk met
  // earlier leaves the existing targets untouched. If a rename fails here, files already renamed
  // stay in place.
  for (PendingFile& F : Files)
    if (!F.Commit(Error)) {
      std::fprintf(Stderr, "fwsim policy-ffs: cannot write %s\n", Error.c_str());
      return false;
    }
  return true;
}

}  // namespace

std::vector<uint8_t> PolicyBlob(const sim::Profile& Profile) {
  sim::PlatformConfig Config = sim::ParsePlatformConfig(Profile);
  // Checked before the dereference below; the error names the profile's file and the "policy" key.
  if (!Config.Policy) throw sim::ProfileError(Profile.File, "policy", "the profile has no policy to write");
  return sim::MakeBoardPolicyBlob(*Config.Policy, Config.SystemAgentPolicy);
}

std::vector<uint8_t> PolicyDriverFile(const std::vector<uint8_t>& Image, const std::vector<uint8_t>& Blob) {
  // The one board-part driver; laid out as the build's ffstool step lays out its file.
  const DxeDriverImage& Driver = *kBoardDriverImages[0];
  ffstool::FileSpec Spec;
  Spec.Name = Driver.FileGuid;
  Spec.Type = EFI_FV_FILETYPE_DRIVER;
  // The driver's GUID array becomes the list from which the dependency expression is built.
  std::vector<EFI_GUID> Depex(Driver.Depex, Driver.Depex + Driver.DepexCount);
  Spec.Sections.push_back({EFI_SECTION_DXE_DEPEX, ffstool::DepexAllProtocols(Depex)});
  Spec.Sections.push_back({EFI_SECTION_PE32, Image});
  Spec.Sections.push_back({EFI_SECTION_USER_INTERFACE, ffstool::Ucs2(Driver.Name)});
  Spec.Sections.push_back({EFI_SECTION_RAW, Blob});
  return ffstool::BuildFile(Spec);
}

int PolicyFfsMain(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr) {
  std::string BoardName = sim::kDefaultProfile;
  std::string ImagePath = std::string(FW_BINARY_DIR) + "/efi/" + kBoardDriverImages[0]->Name + ".efi";
  std::string FfsOut, BlobOut;
  std::vector<std::string> SetArguments;
  for (int I = 1; I < argc; ++I) {
    std::string A = argv[I];
    if (A == "--help" || A == "-h") {
      Usage(Stderr, "");
      return 0;
    }
    // One test covers every option that takes a value, so each argv[++I] below has an argument to
    // read. A new option must be added here as well as to the chain, whose final else takes
    // whatever is left as --blob-out.
    bool Valued = A == "--board" || A == "--set" || A == "--image" || A == "--out" || A == "--blob-out";
    if (!Valued) return Usage(Stderr, "unknown argument " + A);
    if (I + 1 >= argc) return Usage(Stderr, A + " needs a value");
    if (A == "--board") {
      BoardName = argv[++I];
    } else if (A == "--set") {
      // Repeated --set options accumulate in command-line order, while for the other options the
      // last one wins.
      SetArguments.push_back(argv[++I]);
    } else if (A == "--image") {
      ImagePath = argv[++I];
    } else if (A == "--out") {
      FfsOut = argv[++I];
    } else {
      BlobOut = argv[++I];
    }
  }
  if (FfsOut.empty() && BlobOut.empty()) return Usage(Stderr, "--out or --blob-out is required");

  std::vector<uint8_t> Blob;
  // Declared outside the try block because the ProfileError handler passes it on when it words the
  // message.
  std::vector<sim::SetOption> Applied;
  try {
    sim::Profile Profile = sim::ApplySetOptions(sim::LoadProfile(BoardName), SetArguments, Applied);
    Blob = PolicyBlob(Profile);
  } catch (const sim::ProfileError& E) {
    std::fprintf(Stderr, "fwsim policy-ffs: malformed board profile: %s\n", sim::AttributeProfileError(E, Applied).what());
    return 2;
  } catch (const sim::SetOptionError& E) {
    std::fprintf(Stderr, "fwsim policy-ffs: %s\n", E.what());
    return 2;
  } catch (const std::exception& E) {
    std::fprintf(Stderr, "fwsim policy-ffs: %s: %s\n", BoardName.c_str(), E.what());
    return 2;
  }

  std::vector<std::pair<std::string, std::vector<uint8_t>>> Outputs;
  // The driver image is read only for --out, so --blob-out alone works without one.
  if (!FfsOut.empty()) {
    std::vector<uint8_t> Image;
    std::string Problem;
    if (!ReadImage(ImagePath, Image, Problem)) {
      std::fprintf(Stderr, "fwsim policy-ffs: --image %s: %s\n", ImagePath.c_str(), Problem.c_str());
      return 2;
    }
    Outputs.push_back({FfsOut, PolicyDriverFile(Image, Blob)});
  }
  if (!BlobOut.empty()) Outputs.push_back({BlobOut, Blob});
  if (!WriteAll(Outputs, Stderr)) return 2;
  // Sizes are printed once every file is in place.
  for (auto& [Path, Bytes] : Outputs) std::fprintf(Stdout, "%s: %zu bytes\n", Path.c_str(), Bytes.size());
  return 0;
}

}  // namespace fwsim
