// The CPU emulator the driver images run in: one x86-64 engine per process,
// serving the images the simulated board and firmware core of the current boot.
//
// A pointer means the same on both sides: the pool arena, each image and the
// emulated stack are host memory mapped into the engine at their own addresses.
// What else an image reaches is decided at the access:
//   - the records the core and platform expose (service tables, interface
//     records) and the frames of a host caller, copied byte for byte;
//   - the flash window, shown from the board's flash part;
//   - any other address below 4 GiB: a memory-mapped register of the board,
//     which faults on what it does not model, as in the host build;
//   - anything else is a fault of the image.
// CPUID, RDMSR/WRMSR, IN/OUT, CR0 and WBINVD go to the board, for the logical
// processor that runs. A call out of an image to a function the core or
// platform published runs it on the host with the Microsoft x64 convention;
// host code calls into an image through its plain function pointers (see
// host_entry.cpp). Calls nest both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Board;
struct PeImage;

// An image placed for the emulator.
struct EmulatedCode {
  std::string Name;
  uint64_t Base = 0, Size = 0;
  // The image faulted; calls into it are refused until it is loaded afresh.
  bool Faulted = false;
  // Runs whenever control leaves the image for the host (the module-state mirror).
  std::function<void()> OnLeave;
  unsigned Active = 0;  // calls into it under way
  // The image's bytes as loaded (relocated for Base): a fresh load starts from them.
  std::vector<uint8_t> Loaded;
  // Where its code lies, relative to Base.
  std::vector<std::pair<uint32_t, uint32_t>> CodeRanges;
  // Puts Loaded back, as a new load of the image would.
  void Reload();
};

class CpuEmulator {
 public:
  static CpuEmulator& Get();
  ~CpuEmulator();

  // Places an image in host memory below 4 GiB (not executable on the host), mapped
  // into the engine at the same address, relocated and loaded; lives as long as the
  // process.
  EmulatedCode& PlaceImage(const std::string& Name, const PeImage& Image);
  EmulatedCode* CodeAt(uint64_t Address);
  // Drops what the engine translated from [Base, Base + Size) (the bytes were replaced).
  void ForgetTranslations(uint64_t Base, uint64_t Size);

  // Runs the image function at Target with the Microsoft x64 arguments (four in
  // registers, the rest from StackArgs) until it returns; HostSp is the caller's
  // stack pointer (its frames above it may be passed by pointer). Returns RAX, or
  // EFI_ABORTED when the image faulted (the fault is the board's, named for it).
  uint64_t Call(uint64_t Target, const uint64_t* RegisterArgs, const uint64_t* StackArgs, uint64_t HostSp);

  // The most basic blocks one stretch of image code may run without returning to the
  // host or calling it: beyond it the code is taken to be lost in a loop.
  uint64_t BlockBudget = 200'000'000;
  static constexpr unsigned kMaxArguments = 16;  // passed on a call either way
  static constexpr uint64_t kStackSize = 128 * 1024;

  struct Impl;

 private:
  CpuEmulator();
  std::unique_ptr<Impl> P;
};

}  // namespace sim
