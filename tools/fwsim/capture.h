// fwsim capture [--root DIR] [--save-raw DIR] --out PROFILE: reads, on a running Linux machine,
// what the drivers read (CPUID through /dev/cpu/N/cpuid, MSRs through
// /dev/cpu/N/msr, PCI configuration through sysfs, the plain MCHBAR registers
// through /dev/mem) and writes a board profile of it. Read-only: every file is
// opened for reading only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/profile/profile.h"

namespace fwsim {

// What to read, derived from the simulator: every MSR the board models (less
// the device registers whose reads have side effects), the CPUID leaves and
// PCI registers the built-in profiles give, and the plain memory-mapped
// registers the board defines, as offsets from MCHBAR.
struct CaptureList {
  std::vector<uint32_t> Msrs;
  std::vector<std::pair<uint32_t, int64_t>> CpuidLeaves;  // subleaf -1: none
  struct PciRegister {
    unsigned Bus, Device, Function, Offset, Width;
  };
  std::vector<PciRegister> Pci;
  std::vector<uint32_t> MchBarOffsets;
};
CaptureList DeriveCaptureList();

// The profile captured under Root ("/" on the machine itself). Throws
// CaptureError with the one message to show when a needed device is missing
// or not readable.
struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Raw, when given, receives every answer the files gave, in the saved-capture
// format: a directory holding it as kRawCaptureFile is read as Root in its place.
sim::Json CaptureProfile(const std::string& Root, const std::string& Name, sim::Json* Raw = nullptr);

// The saved capture (--save-raw DIR writes DIR/capture-raw.json): {"format",
// "processors": [Linux CPU numbers], "files": {PATH under the root: {"open_errno"}
// or {"reads": {"0xOFFSET": "hex bytes" or {"errno"}}, "contents": "hex bytes"}}}.
constexpr const char* kRawCaptureFile = "capture-raw.json";
constexpr const char* kRawCaptureFormat = "fwsim raw capture 1";

// The command, printing on Stdout and Stderr.
int CaptureMain(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr);

}  // namespace fwsim
