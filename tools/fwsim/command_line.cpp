#include "tools/fwsim/command_line.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/fwsim/boot.h"
#include "tools/fwsim/capture.h"
#include "tools/fwsim/flashmirror_options.h"
#include "tools/fwsim/html_page.h"
#include "tools/fwsim/policy_ffs.h"
#include "tools/fwsim/report_diff.h"
#include "tools/fwsim/set_option.h"

namespace fwsim {
namespace {

// The options live in globals the boot reads: put back on return, so that a
// second run in the same process starts as the first did.
struct OptionsRestored {
  std::string Acpi = AcpiOutputDir, FlashOut = FlashImageOut;
  int Boots = RequestedBoots;
  ~OptionsRestored() {
    AcpiOutputDir = Acpi;
    FlashImageOut = FlashOut;
    RequestedBoots = Boots;
  }
};

int Usage(std::FILE* Stderr, const char* Why) {
  if (Why) std::fprintf(Stderr, "fwsim: %s\n", Why);
  std::fprintf(Stderr,
               "usage: fwsim [--board FILE|NAME] [--set KEY=VALUE]... [--json FILE] [--html FILE] [--acpi-out DIR]\n"
               "             [--boots N] [--flash FILE] [--flash-out FILE] [--s3-cycles N] [--list-boards]\n"
               "             [--images DIR]\n"
               "       fwsim capture [--root DIR] --out PROFILE\n"
               "       fwsim diff A.json B.json\n"
               "       fwsim policy-ffs [--board FILE|NAME] [--set KEY=VALUE]... [--image FILE] [--out FFS]\n"
               "                        [--blob-out FILE]\n");
  return 2;
}

}  // namespace

int RunFwsim(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr) {
  OptionsRestored Restore;
  if (argc > 1 && !std::strcmp(argv[1], "capture")) return CaptureMain(argc - 1, argv + 1, Stdout, Stderr);
  if (argc > 1 && !std::strcmp(argv[1], "diff")) return DiffMain(argc - 1, argv + 1, Stdout, Stderr);
  if (argc > 1 && !std::strcmp(argv[1], "policy-ffs")) return PolicyFfsMain(argc - 1, argv + 1, Stdout, Stderr);

  std::string BoardName = sim::kDefaultProfile;
  std::string JsonPath, HtmlPath;
  std::optional<std::string> FlashIn;  // given, even if empty: an empty name is an error
  std::optional<int> S3Cycles;
  std::vector<std::string> SetArguments;
  for (int I = 1; I < argc; ++I) {
    if (!std::strcmp(argv[I], "--board") && I + 1 < argc) {
      BoardName = argv[++I];
    } else if (!std::strcmp(argv[I], "--set") && I + 1 < argc) {
      SetArguments.push_back(argv[++I]);
    } else if (!std::strcmp(argv[I], "--json") && I + 1 < argc) {
      JsonPath = argv[++I];
    } else if (!std::strcmp(argv[I], "--html") && I + 1 < argc) {
      HtmlPath = argv[++I];
    } else if (!std::strcmp(argv[I], "--acpi-out") && I + 1 < argc) {
      AcpiOutputDir = argv[++I];
    } else if (!std::strcmp(argv[I], "--boots") && I + 1 < argc) {
      RequestedBoots = std::atoi(argv[++I]);
      if (RequestedBoots < 1 || RequestedBoots > 64) return Usage(Stderr, "--boots takes 1 to 64");
    } else if (!std::strcmp(argv[I], "--flash") && I + 1 < argc) {
      FlashIn = argv[++I];
    } else if (!std::strcmp(argv[I], "--s3-cycles") && I + 1 < argc) {
      S3Cycles = std::atoi(argv[++I]);
      if (*S3Cycles < 1 || *S3Cycles > 16) return Usage(Stderr, "--s3-cycles takes 1 to 16");
    } else if (!std::strcmp(argv[I], "--flash-out") && I + 1 < argc) {
      FlashImageOut = argv[++I];
    } else if (!std::strcmp(argv[I], "--list-boards")) {
      for (auto& Name : sim::BuiltInProfileNames())
        std::fprintf(Stdout, "%s%s\n", Name.c_str(), Name == sim::kDefaultProfile ? " (default)" : "");
      return 0;
    } else if (!std::strcmp(argv[I], "--help") || !std::strcmp(argv[I], "-h")) {
      Usage(Stderr, nullptr);
      return 0;
    } else {
      return Usage(Stderr, (std::string("unknown argument ") + argv[I]).c_str());
    }
  }

  // The page's place is claimed before the boot, so a page that cannot be
  // written costs nothing and leaves nothing behind.
  HtmlPage Page;
  if (!HtmlPath.empty()) {
    std::string Error;
    if (!Page.Prepare(HtmlPath, AcpiOutputDir, Error)) {
      std::fprintf(Stderr, "fwsim: cannot write the page %s\n", Error.c_str());
      return 2;
    }
  }

  RunResult Result;
  std::vector<SetOption> Applied;
  try {
    sim::Profile Profile = sim::LoadProfile(BoardName);
    if (FlashIn) Profile.Data["flash"]["image"] = *FlashIn;
    if (S3Cycles) Profile.Data["s3"]["cycles"] = *S3Cycles;
    Profile = ApplySetOptions(Profile, SetArguments, Applied);
    Result = RunBoard(Profile);
  } catch (const sim::ProfileError& E) {
    sim::ProfileError Attributed = AttributeProfileError(E, Applied);
    // The image --flash names is the option's, unless a --set replaced it.
    if (FlashIn && E.Key == "flash.image" && Attributed.Problem == E.Problem) {
      std::fprintf(Stderr, "fwsim: --flash: %s\n", E.Problem.c_str());
      return 2;
    }
    std::fprintf(Stderr, "fwsim: malformed board profile: %s\n", Attributed.what());
    return 2;
  } catch (const SetOptionError& E) {
    std::fprintf(Stderr, "fwsim: %s\n", E.what());
    return 2;
  } catch (const std::exception& E) {
    // Whatever a library throws on odd input ends here, never in terminate.
    std::fprintf(Stderr, "fwsim: %s: %s\n", BoardName.c_str(), E.what());
    return 2;
  }
  std::fputs(Result.Text.c_str(), Stdout);
  if (!JsonPath.empty()) {
    std::ofstream Out(JsonPath);
    Out << Result.Report.dump(2) << "\n";
    if (!Out) {
      std::fprintf(Stderr, "fwsim: cannot write %s\n", JsonPath.c_str());
      return 1;
    }
  }
  if (!HtmlPath.empty()) {
    std::string Error;
    if (!Page.Finish(Result.Report, Error)) {
      std::fprintf(Stderr, "fwsim: cannot write the page %s\n", Error.c_str());
      return 2;
    }
  }
  return Result.Clean ? 0 : 1;
}

}  // namespace fwsim
