#include "tools/fwsim/command_line.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/fwsim/boot.h"
#include "tools/fwsim/capture.h"
#include "tools/fwsim/html_page.h"
#include "tools/fwsim/policy_ffs.h"
#include "tools/fwsim/report_diff.h"
#include "tools/fwsim/run_files.h"
#include "sim/profile/set_option.h"

namespace fwsim {
namespace {

struct CommandLine {
  std::string BoardName = sim::kDefaultProfile;
  std::string JsonPath, HtmlPath;
  std::optional<std::string> FlashIn;  // given, even if empty: an empty name is an error
  std::optional<int> S3Cycles;
  std::vector<std::string> SetArguments;
  RunOptions Run;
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

// Reads the arguments into C; an exit status when the command ends here
// (a bad argument, --list-boards, --help).
std::optional<int> ParseArguments(int argc, char** argv, CommandLine& C, std::FILE* Stdout, std::FILE* Stderr) {
  for (int I = 1; I < argc; ++I) {
    auto Is = [&](const char* Option) { return !std::strcmp(argv[I], Option) && I + 1 < argc; };
    if (Is("--board")) {
      C.BoardName = argv[++I];
    } else if (Is("--set")) {
      C.SetArguments.push_back(argv[++I]);
    } else if (Is("--json")) {
      C.JsonPath = argv[++I];
    } else if (Is("--html")) {
      C.HtmlPath = argv[++I];
    } else if (Is("--acpi-out")) {
      C.Run.AcpiOutputDir = argv[++I];
    } else if (Is("--boots")) {
      C.Run.Boots = std::atoi(argv[++I]);
      if (C.Run.Boots < 1 || C.Run.Boots > 64) return Usage(Stderr, "--boots takes 1 to 64");
    } else if (Is("--flash")) {
      C.FlashIn = argv[++I];
    } else if (Is("--s3-cycles")) {
      C.S3Cycles = std::atoi(argv[++I]);
      if (*C.S3Cycles < 1 || *C.S3Cycles > 16) return Usage(Stderr, "--s3-cycles takes 1 to 16");
    } else if (Is("--flash-out")) {
      C.Run.FlashImageOut = argv[++I];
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
  return std::nullopt;
}

// The profile with --flash and --set applied, booted; an exit status when it
// cannot be (the message printed).
std::optional<int> Boot(const CommandLine& C, RunResult& Result, std::FILE* Stderr) {
  std::vector<sim::SetOption> Applied;
  try {
    sim::Profile Profile = sim::LoadProfile(C.BoardName);
    if (C.FlashIn) Profile.Data["flash"]["image"] = *C.FlashIn;
    if (C.S3Cycles) Profile.Data["s3"]["cycles"] = *C.S3Cycles;
    Profile = sim::ApplySetOptions(Profile, C.SetArguments, Applied);
    Result = RunBoard(Profile, C.Run);
  } catch (const sim::ProfileError& E) {
    sim::ProfileError Attributed = sim::AttributeProfileError(E, Applied);
    // The image --flash names is the option's, unless a --set replaced it.
    if (C.FlashIn && E.Key == "flash.image" && Attributed.Problem == E.Problem) {
      std::fprintf(Stderr, "fwsim: --flash: %s\n", E.Problem.c_str());
      return 2;
    }
    std::fprintf(Stderr, "fwsim: malformed board profile: %s\n", Attributed.what());
    return 2;
  } catch (const sim::SetOptionError& E) {
    std::fprintf(Stderr, "fwsim: %s\n", E.what());
    return 2;
  } catch (const std::exception& E) {
    // Whatever a library throws on odd input ends here, never in terminate.
    std::fprintf(Stderr, "fwsim: %s: %s\n", C.BoardName.c_str(), E.what());
    return 2;
  }
  return std::nullopt;
}

// The report, the page and the files of the run; the exit status.
int WriteOutputs(const CommandLine& C, const RunResult& Result, HtmlPage& Page, std::FILE* Stdout, std::FILE* Stderr) {
  std::fputs(Result.Text.c_str(), Stdout);
  if (!C.JsonPath.empty()) {
    std::ofstream Out(C.JsonPath);
    Out << Result.Report.dump(2) << "\n";
    if (!Out) {
      std::fprintf(Stderr, "fwsim: cannot write %s\n", C.JsonPath.c_str());
      return 1;
    }
  }
  if (!C.HtmlPath.empty()) {
    std::string Error;
    if (!Page.Finish(Result.Report, Error)) {
      std::fprintf(Stderr, "fwsim: cannot write the page %s\n", Error.c_str());
      return 2;
    }
  }
  for (const std::string& E : Result.FileErrors) std::fprintf(Stderr, "fwsim: cannot write %s\n", E.c_str());
  if (!Result.FileErrors.empty()) return 1;
  return Result.Clean ? 0 : 1;
}

}  // namespace

int RunFwsim(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr) {
  if (argc > 1 && !std::strcmp(argv[1], "capture")) return CaptureMain(argc - 1, argv + 1, Stdout, Stderr);
  if (argc > 1 && !std::strcmp(argv[1], "diff")) return DiffMain(argc - 1, argv + 1, Stdout, Stderr);
  if (argc > 1 && !std::strcmp(argv[1], "policy-ffs")) return PolicyFfsMain(argc - 1, argv + 1, Stdout, Stderr);

  CommandLine C;
  if (std::optional<int> Exit = ParseArguments(argc, argv, C, Stdout, Stderr)) return *Exit;

  // Every output's place is checked before the boot, so one that cannot be
  // written costs no boot and leaves no page behind.
  HtmlPage Page;
  std::string Error;
  if (!C.HtmlPath.empty() && !Page.Prepare(C.HtmlPath, C.Run.AcpiOutputDir, Error)) {
    std::fprintf(Stderr, "fwsim: cannot write the page %s\n", Error.c_str());
    return 2;
  }
  if (!PrepareRunFiles(C.Run, Error)) {
    std::fprintf(Stderr, "fwsim: cannot write %s\n", Error.c_str());
    return 2;
  }

  RunResult Result;
  if (std::optional<int> Exit = Boot(C, Result, Stderr)) return *Exit;
  return WriteOutputs(C, Result, Page, Stdout, Stderr);
}

}  // namespace fwsim
