#include "tools/fwsim/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/fwsim/boot.h"
#include "tools/fwsim/capture.h"
#include "tools/fwsim/html_page.h"
#include "tools/fwsim/policy_ffs.h"
#include "tools/fwsim/pending_file.h"
#include "tools/fwsim/provenance.h"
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
  std::vector<std::string> Arguments;  // the command line as given, for the report's provenance
  bool Strict = false;  // a failed verdict item ends the run with kExitVerdictFailed
  RunOptions Run;
};

// Each built-in board with its description.
void ListBoards(std::FILE* Stdout) {
  for (auto& Name : sim::BuiltInProfileNames()) {
    std::string Description = sim::LoadProfile(Name).Data.value("description", "");
    std::fprintf(Stdout, "%s%s\n", Name.c_str(), Name == sim::kDefaultProfile ? " (default)" : "");
    if (!Description.empty()) std::fprintf(Stdout, "    %s\n", Description.c_str());
  }
}

// The edits that turn A into B (insertions, deletions, substitutions).
size_t EditDistance(const std::string& A, const std::string& B) {
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); ++J) Row[J] = J;
  for (size_t I = 1; I <= A.size(); ++I) {
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); ++J) {
      size_t Above = Row[J];
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (A[I - 1] != B[J - 1])});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

// A --board that is neither a file nor a built-in name: the message, naming the
// closest built-in board and listing them all. Empty when the name is fine.
std::string UnknownBoard(const std::string& Name) {
  std::error_code Ec;
  std::vector<std::string> Names = sim::BuiltInProfileNames();
  if (Name.empty() || std::filesystem::exists(Name, Ec) || std::find(Names.begin(), Names.end(), Name) != Names.end())
    return "";
  std::string Closest, List;
  size_t Best = SIZE_MAX;
  for (const std::string& N : Names) {
    if (EditDistance(Name, N) < Best) Best = EditDistance(Name, N), Closest = N;
    List += (List.empty() ? "" : ", ") + N;
  }
  return "no board named " + Name + " (and no such file); did you mean " + Closest + "? Built-in boards: " + List;
}

int Usage(std::FILE* Stderr, const char* Why) {
  if (Why) std::fprintf(Stderr, "fwsim: %s\n", Why);
  std::fprintf(Stderr,
               "usage: fwsim [--board FILE|NAME] [--set KEY=VALUE]... [--json FILE] [--html FILE] [--acpi-out DIR]\n"
               "             [--boots N] [--flash FILE] [--flash-out FILE] [--s3-cycles N] [--images DIR]\n"
               "             [--strict] [--list-boards] [--version]\n"
               "       fwsim capture [--root DIR] --out PROFILE\n"
               "       fwsim diff A.json B.json\n"
               "       fwsim policy-ffs [--board FILE|NAME] [--set KEY=VALUE]... [--image FILE] [--out FFS]\n"
               "                        [--blob-out FILE]\n");
  return 2;
}

// Reads the arguments into C; an exit status when the command ends here
// (a bad argument, --list-boards, --help).
std::optional<int> ParseArguments(int argc, char** argv, CommandLine& C, std::FILE* Stdout, std::FILE* Stderr) {
  C.Arguments.assign(argv, argv + argc);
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
    } else if (!std::strcmp(argv[I], "--strict")) {
      C.Strict = true;
    } else if (!std::strcmp(argv[I], "--list-boards")) {
      ListBoards(Stdout);
      return 0;
    } else if (!std::strcmp(argv[I], "--version")) {
      std::fprintf(Stdout, "fwsim %s\n", FwsimVersion());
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
  if (std::string Unknown = UnknownBoard(C.BoardName); !Unknown.empty()) {
    std::fprintf(Stderr, "fwsim: %s\n", Unknown.c_str());
    return kExitBadInput;
  }
  try {
    sim::Profile Profile = sim::LoadProfile(C.BoardName);
    Json Origin = RunProvenance(C.Arguments, C.SetArguments, C.BoardName, Profile);
    if (C.FlashIn) Profile.Data["flash"]["image"] = *C.FlashIn;
    if (C.S3Cycles) Profile.Data["s3"]["cycles"] = *C.S3Cycles;
    Profile = sim::ApplySetOptions(Profile, C.SetArguments, Applied);
    Result = RunBoard(Profile, C.Run, Origin);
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
int WriteOutputs(const CommandLine& C, const RunResult& Result, PendingFile& Report, HtmlPage& Page,
                 std::FILE* Stdout, std::FILE* Stderr) {
  std::fputs(Result.Text.c_str(), Stdout);
  if (!C.JsonPath.empty()) {
    std::string Error;
    if (!Report.Write(Result.Report.dump(2) + "\n", Error) || !Report.Commit(Error)) {
      std::fprintf(Stderr, "fwsim: cannot write %s\n", Error.c_str());
      return kExitFault;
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
  if (!Result.FileErrors.empty()) return kExitFault;
  if (!Result.Clean) return kExitFault;
  return C.Strict && !Result.VerdictOk ? kExitVerdictFailed : kExitClean;
}

}  // namespace

int RunFwsim(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr) {
  if (argc > 1 && !std::strcmp(argv[1], "capture")) return CaptureMain(argc - 1, argv + 1, Stdout, Stderr);
  if (argc > 1 && !std::strcmp(argv[1], "diff")) return DiffMain(argc - 1, argv + 1, Stdout, Stderr);
  if (argc > 1 && !std::strcmp(argv[1], "policy-ffs")) return PolicyFfsMain(argc - 1, argv + 1, Stdout, Stderr);

  CommandLine C;
  if (std::optional<int> Exit = ParseArguments(argc, argv, C, Stdout, Stderr)) return *Exit;

  // Every output's place is checked before the boot, so one that cannot be
  // written costs no boot and leaves nothing behind.
  PendingFile Report;
  HtmlPage Page;
  std::string Error;
  if (!C.JsonPath.empty() && !Report.Open(C.JsonPath, Error)) {
    std::fprintf(Stderr, "fwsim: cannot write %s\n", Error.c_str());
    return kExitBadInput;
  }
  if (!PrepareRunFiles(C.Run, Error)) {
    std::fprintf(Stderr, "fwsim: cannot write %s\n", Error.c_str());
    return kExitBadInput;
  }
  if (!C.HtmlPath.empty() && !Page.Prepare(C.HtmlPath, C.Run.AcpiOutputDir, Error)) {
    std::fprintf(Stderr, "fwsim: cannot write the page %s\n", Error.c_str());
    return kExitBadInput;
  }

  RunResult Result;
  if (std::optional<int> Exit = Boot(C, Result, Stderr)) return *Exit;
  return WriteOutputs(C, Result, Report, Page, Stdout, Stderr);
}

}  // namespace fwsim
