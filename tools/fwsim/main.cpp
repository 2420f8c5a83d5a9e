// fwsim: boots a simulated board through the drivers and reports what they did.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "tools/fwsim/boot.h"
#include "tools/fwsim/flashmirror_options.h"

static int Usage(const char* Why) {
  if (Why) std::fprintf(stderr, "fwsim: %s\n", Why);
  std::fprintf(stderr, "usage: fwsim [--board FILE|NAME] [--json FILE] [--acpi-out DIR] [--boots N] [--flash FILE] [--flash-out FILE] [--list-boards]\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string BoardName = sim::kDefaultProfile;
  std::string JsonPath;
  std::string FlashIn;
  for (int I = 1; I < argc; ++I) {
    if (!std::strcmp(argv[I], "--board") && I + 1 < argc) {
      BoardName = argv[++I];
    } else if (!std::strcmp(argv[I], "--json") && I + 1 < argc) {
      JsonPath = argv[++I];
    } else if (!std::strcmp(argv[I], "--acpi-out") && I + 1 < argc) {
      fwsim::AcpiOutputDir = argv[++I];
    } else if (!std::strcmp(argv[I], "--boots") && I + 1 < argc) {
      fwsim::RequestedBoots = std::atoi(argv[++I]);
      if (fwsim::RequestedBoots < 1 || fwsim::RequestedBoots > 64) return Usage("--boots takes 1 to 64");
    } else if (!std::strcmp(argv[I], "--flash") && I + 1 < argc) {
      FlashIn = argv[++I];
    } else if (!std::strcmp(argv[I], "--flash-out") && I + 1 < argc) {
      fwsim::FlashImageOut = argv[++I];
    } else if (!std::strcmp(argv[I], "--list-boards")) {
      for (auto& Name : sim::BuiltInProfileNames()) std::printf("%s%s\n", Name.c_str(), Name == sim::kDefaultProfile ? " (default)" : "");
      return 0;
    } else if (!std::strcmp(argv[I], "--help") || !std::strcmp(argv[I], "-h")) {
      Usage(nullptr);
      return 0;
    } else {
      return Usage((std::string("unknown argument ") + argv[I]).c_str());
    }
  }
  fwsim::RunResult Result;
  try {
    sim::Profile Profile = sim::LoadProfile(BoardName);
    if (!FlashIn.empty()) Profile.Data["flash"]["image"] = FlashIn;
    Result = fwsim::RunBoard(Profile);
  } catch (const sim::ProfileError& E) {
    std::fprintf(stderr, "fwsim: malformed board profile: %s\n", E.what());
    return 2;
  }
  std::fputs(Result.Text.c_str(), stdout);
  if (!JsonPath.empty()) {
    std::ofstream Out(JsonPath);
    Out << Result.Report.dump(2) << "\n";
    if (!Out) {
      std::fprintf(stderr, "fwsim: cannot write %s\n", JsonPath.c_str());
      return 1;
    }
  }
  return Result.Clean ? 0 : 1;
}
