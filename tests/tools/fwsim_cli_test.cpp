// fwsim as an integrator runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs the built fwsim binary through the shell and checks what a caller sees: exit status,
// standard output, standard error and whether a report file appears. Each run overwrites the same
// two per-process output files, so their text is read back into the result before the next run
// starts.
struct CliRun {
  int Exit;
  std::string Out, Err;
};

// Args reach the shell unquoted, so spaces in them separate arguments.
CliRun Fwsim(const std::string& Args) {
  // ctest runs the cases as parallel processes: each gets its own files.
  fs::path Dir = fs::temp_directory_path() / ("fwsim_cli_" + std::to_string(getpid()));
  fs::create_directories(Dir);
  std::string OutFile = (Dir / "out").string(), ErrFile = (Dir / "err").string();
  std::string Command = std::string(FW_BINARY_DIR) + "/tools/fwsim " + Args + " >" + OutFile + " 2>" + ErrFile;
  int Status = std::system(Command.c_str());
  auto Slurp = [](const std::string& Path) {
    std::ifstream In(Path);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  };
  // system() returns a wait status, not the exit code itself; -1 marks a shell that did not exit
  // normally and matches no expected code.
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Slurp(OutFile), Slurp(ErrFile)};
}

TEST(FwsimCli, MalformedProfileEndsWithOneMessageAndStatus2) {
  fs::path Dir = fs::temp_directory_path() / ("fwsim_cli_bad_" + std::to_string(getpid()));
  fs::create_directories(Dir);
  std::ofstream(Dir / "bad.json") << R"({"extends": "desktop-306c3", "cpu": {"msrs": {"0x199": "0xZZ"}}})";
  fs::path Json = Dir / "report.json";
  // Clears any report left under a reused process id, so the final check speaks for this run
  // alone.
  fs::remove(Json);
  CliRun R = Fwsim("--board " + (Dir / "bad.json").string() + " --json " + Json.string());
  EXPECT_EQ(R.Exit, 2);
  EXPECT_NE(R.Err.find("bad.json: cpu.msrs.0x199: \"0xZZ\" is not a number"), std::string::npos) << R.Err;
  EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  EXPECT_TRUE(R.Out.empty());
  EXPECT_FALSE(fs::exists(Json)) << "nothing written";
}

TEST(FwsimCli, ListsBuiltInBoardsAndRejectsUnknownArguments) {
  CliRun L = Fwsim("--list-boards");
  EXPECT_EQ(L.Exit, 0);
  EXPECT_NE(L.Out.find("desktop-306c3 (default)"), std::string::npos);
  EXPECT_EQ(Fwsim("--frobnicate").Exit, 2);
}

}  // namespace
