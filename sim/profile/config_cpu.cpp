// "cpu": topology, CPUID leaves and the power-on values of the MSRs.
#include "sim/profile/config_parsers.h"
#include "sim/board/msr_catalog.h"

namespace sim {

namespace {

// A processor answers some thirty basic and ten extended leaves, a few of them
// with up to 64 subleaves; no capture comes near this.
constexpr size_t kMaxCpuidEntries = 1024;

// Serves both the values shared by all threads and each thread's overrides; PathBase makes errors
// name the right one. Two spellings of one index, "0x10" and "16", are different keys and give two
// entries.
std::vector<MsrValue> ParseMsrs(const ProfileReader& R, const Json& Object, const std::string& PathBase) {
  if (!Object.is_object()) R.Fail(PathBase, "expected an object of MSR indices");
  R.AtMost(Object, PathBase, ModelledMsrCount(), "MSRs, all the board models");
  std::vector<MsrValue> Msrs;
  for (auto It = Object.begin(); It != Object.end(); ++It) {
    std::string Path = PathBase + "." + It.key();
    uint64_t Index = R.KeyU64(It.key(), Path);
    // The range test runs first because the cast keeps only the low 32 bits: 0x100000010 would
    // otherwise be looked up as 0x10.
    if (Index > 0xFFFFFFFFull || !IsModelledMsr(uint32_t(Index))) R.Fail(Path, "the board does not model this MSR");
    Msrs.push_back({uint32_t(Index), R.U64(*It, Path)});
  }
  return Msrs;
}

std::vector<CpuidEntry> ParseCpuid(const ProfileReader& R, const Json& Leaves) {
  if (!Leaves.is_object()) R.Fail("cpu.cpuid", "expected an object of leaves");
  R.AtMost(Leaves, "cpu.cpuid", kMaxCpuidEntries, "leaves and subleaves");
  std::vector<CpuidEntry> Entries;
  for (auto It = Leaves.begin(); It != Leaves.end(); ++It) {
    std::string Path = "cpu.cpuid." + It.key();
    std::string Key = It.key();
    // A key without a dot keeps -1, so "0x1" applies whatever ECX holds, while "0x4.1" becomes
    // leaf 4, subleaf 1.
    int64_t Subleaf = -1;
    size_t Dot = Key.find('.');
    if (Dot != std::string::npos) {
      // The split is at the first dot. A key such as "4.1.2" hands "1.2" to KeyU64, which refuses
      // it as a number.
      Subleaf = int64_t(R.KeyU64(Key.substr(Dot + 1), Path));
      Key = Key.substr(0, Dot);
    }
    uint64_t Leaf = R.KeyU64(Key, Path);
    if (!It->is_array() || It->size() != 4) R.Fail(Path, "expected [eax, ebx, ecx, edx]");
    CpuidValue V;
    // Fixes the order of the profile's array: element 0 goes to Eax, element 3 to Edx.
    uint32_t* Regs[4] = {&V.Eax, &V.Ebx, &V.Ecx, &V.Edx};
    for (unsigned I = 0; I < 4; ++I) {
      uint64_t Reg = R.U64((*It)[I], Path + "[" + std::to_string(I) + "]");
      if (Reg > 0xFFFFFFFFull) R.Fail(Path, "register value wider than 32 bits");
      *Regs[I] = uint32_t(Reg);
    }
    Entries.push_back({uint32_t(Leaf), Subleaf, V});
  }
  return Entries;
}

}  // namespace

CpuConfig ParseCpuConfig(const ProfileReader& R, const Json& Profile) {
  CpuConfig C;
  if (!Profile.contains("cpu")) return C;
  const Json& Cpu = Profile["cpu"];
  R.Keys(Cpu, "cpu", {"threads", "threads_per_core", "cpuid", "msrs", "thread_msrs"});
  if (Cpu.contains("threads")) C.Threads = R.Count(Cpu["threads"], "cpu.threads");
  // Also rules out zero before the thread count is used as a limit and a bound below.
  if (C.Threads == 0 || C.Threads > 1024) R.Fail("cpu.threads", "must be 1 to 1024");
  // Default when the profile gives no value: 8 threads get 2 per core, 7 threads or a single one
  // get 1.
  C.ThreadsPerCore = C.Threads > 1 && C.Threads % 2 == 0 ? 2 : 1;
  if (Cpu.contains("threads_per_core")) C.ThreadsPerCore = R.Count(Cpu["threads_per_core"], "cpu.threads_per_core");
  // The zero test must stay first, as it keeps the remainder from dividing by zero.
  if (C.ThreadsPerCore == 0 || C.Threads % C.ThreadsPerCore != 0)
    R.Fail("cpu.threads_per_core", "must divide cpu.threads");

  if (Cpu.contains("cpuid")) C.Cpuid = ParseCpuid(R, Cpu["cpuid"]);
  if (Cpu.contains("msrs")) C.Msrs = ParseMsrs(R, Cpu["msrs"], "cpu.msrs");
  if (Cpu.contains("thread_msrs")) {
    const Json& Threads = Cpu["thread_msrs"];
    if (!Threads.is_object()) R.Fail("cpu.thread_msrs", "expected an object of threads");
    R.AtMost(Threads, "cpu.thread_msrs", C.Threads, "threads (cpu.threads)");
    for (auto It = Threads.begin(); It != Threads.end(); ++It) {
      std::string Path = "cpu.thread_msrs." + It.key();
      uint64_t Thread = R.KeyU64(It.key(), Path);
      // With 4 threads the keys 0 to 3 pass; the check also makes the narrowing to unsigned
      // lossless.
      if (Thread >= C.Threads) R.Fail(Path, "no such thread");
      C.ThreadMsrs.push_back({unsigned(Thread), ParseMsrs(R, *It, Path)});
    }
  }
  return C;
}

}  // namespace sim
