// Runs the built fwsim as an integrator would, with files of its own per test
// process (ctest runs the cases in parallel), or its command line in the test's
// own process where a table of cases needs no more than the exit status and
// what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/fwsim/command_line.h"

namespace fwsim_test {

namespace fs = std::filesystem;

struct CliRun {
  int Exit;
  std::string Out, Err;
};

inline std::string Slurp(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// A fresh directory for one test case.
inline fs::path CaseDir(const std::string& Name) {
  fs::path Dir = fs::temp_directory_path() / ("fwsim_" + Name + "_" + std::to_string(getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  return Dir;
}

// Prefix runs the tool under another program (setpriv to drop root, for one).
inline CliRun Fwsim(const std::string& Args, const std::string& Prefix = "") {
  fs::path Dir = fs::temp_directory_path() / ("fwsim_run_" + std::to_string(getpid()));
  fs::create_directories(Dir);
  fs::permissions(Dir, fs::perms::all);
  std::string OutFile = (Dir / "out").string(), ErrFile = (Dir / "err").string();
  fs::remove(OutFile), fs::remove(ErrFile);
  std::string Command =
      Prefix + " " + std::string(FW_BINARY_DIR) + "/tools/fwsim " + Args + " >" + OutFile + " 2>" + ErrFile;
  int Status = std::system(Command.c_str());
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Slurp(OutFile), Slurp(ErrFile)};
}

// The command line of the built tool, each argument quoted for the shell.
inline std::string ShellWords(const std::vector<std::string>& Args) {
  std::string Line;
  for (const std::string& A : Args) {
    Line += " '";
    for (char C : A) Line += C == '\'' ? std::string("'\\''") : std::string(1, C);
    Line += "'";
  }
  return Line;
}

// fwsim's command line run in this process: what the tool would print and the
// status it would exit with, without starting one.
inline CliRun FwsimInProcess(const std::vector<std::string>& Args) {
  std::vector<std::string> Words = {"fwsim"};
  Words.insert(Words.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  for (std::string& W : Words) Argv.push_back(W.data());
  Argv.push_back(nullptr);
  char *OutText = nullptr, *ErrText = nullptr;
  size_t OutSize = 0, ErrSize = 0;
  std::FILE* Out = open_memstream(&OutText, &OutSize);
  std::FILE* Err = open_memstream(&ErrText, &ErrSize);
  int Exit = fwsim::RunFwsim(int(Words.size()), Argv.data(), Out, Err);
  std::fclose(Out);
  std::fclose(Err);
  CliRun Run{Exit, std::string(OutText, OutSize), std::string(ErrText, ErrSize)};
  std::free(OutText);
  std::free(ErrText);
  return Run;
}

// Files in Dir whose names start with '.': temporary files left behind.
inline int LeftoverTemporaries(const fs::path& Dir) {
  int Count = 0;
  for (auto& E : fs::directory_iterator(Dir)) Count += E.path().filename().string()[0] == '.';
  return Count;
}

}  // namespace fwsim_test
