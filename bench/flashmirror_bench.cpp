// The full four-region mirror (4 MiB) on the simulated board, beside a plain
// copy-and-compare of the same bytes, and what one simulated platform costs to
// set up.
//
// Timed for a mirror: RegionMirrorProtocol.ProcessBackupRequest (copy, verify
// and mark the four regions, clear the request) on a platform booted with the
// request set and FlashMirrorDxe started. Building that platform, starting the
// driver and tearing the platform down are not timed. Warm: mirrors after a
// first, untimed one in the same process. Cold: the first mirror of a fresh
// process (each sample runs this program again with --mirror-once), so it
// includes growing the heap and computing the primaries' address pattern,
// which the flash model makes on first read; ColdPrimed reads the primaries
// once before the timed part, as a part whose contents were made at power-on.
// Each mirror benchmark also times the plain copy and compare (warm) in its
// own process and reports the ratio of the CPU times (ratio_to_plain_copy).
// A cold benchmark also runs, beside each mirror sample, a plain copy that is
// itself the first use of a fresh process (--plain-copy-once: its 16 MiB made
// and filled before the timer, as the flash part is made before the mirror)
// and reports plain_copy_cold_ms and ratio_to_cold_plain_copy. minor_faults
// counts the page faults of the timed part (fresh memory first touched);
// cold_set_up_ms is what building that first platform and starting the
// driver took, untimed in the mirror's figure.
// The Time column is the mirror's CPU time; the CPU column also holds set-up.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "flashmirror/flashmirror.h"
#include "generated/dxe_driver_images.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/pch_spi.h"
#include "sim/platform/platform.h"

extern char** environ;

namespace {

constexpr uint64_t kWindowBase = 0xFF000000;  // where the 16 MiB part's byte 0 lies
// The bytes one mirror copies: the four regions (4 MiB).
constexpr int64_t kMirroredBytes = [] {
  int64_t Bytes = 0;
  for (unsigned I = 0; I < BackupRegionCount; ++I) Bytes += int64_t(BackupRegionTable[I].Source.Size);
  return Bytes;
}();
constexpr int kPlainSamples = 31;

double ThreadCpuSeconds() {
  timespec T;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// Page faults of this thread that needed no I/O: fresh memory touched, mostly.
long ThreadMinorFaults() {
  rusage U{};
  getrusage(RUSAGE_THREAD, &U);
  return U.ru_minflt;
}

sim::Profile MirrorProfile(const char* BiosControl) {
  std::string Text = std::string("{\"extends\": \"") + sim::kDefaultProfile +
                     "\", \"variables\": {\"UpdateBackupBIOSImage\": {\"guid\": "
                     "\"D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8\", \"data\": \"02\"}}, \"flash\": {\"bios_control\": \"" +
                     BiosControl + "\"}}";
  return sim::ParseProfile(Text, "flashmirror-bench.json");
}

// What one mirror did, besides its CPU time.
struct MirrorRun {
  double Seconds = 0;
  long MinorFaults = 0;
  double SetUpSeconds = 0;  // building the platform and starting the driver (and priming)
  bool Completed = false;
  uint64_t Commands = 0, Runs = 0, Smis = 0, Flushes = 0;
};

MirrorRun TimedMirror(const sim::Profile& Prof, bool Primed = false) {
  MirrorRun Run;
  double SetUpStart = ThreadCpuSeconds();
  auto P = std::make_unique<sim::Platform>(Prof, sim::MachineState{});
  P->LoadAndStartDriver(FlashMirrorDxeImage);
  if (Primed) {
    std::vector<uint8_t> Bytes(0x10000);
    for (unsigned I = 0; I < BackupRegionCount; ++I)
      for (uint32_t Off = 0; Off < BackupRegionTable[I].Source.Size; Off += uint32_t(Bytes.size()))
        sim::FindSpiFlash(P->TheBoard())
            ->Part->Read(uint32_t(BackupRegionTable[I].Source.Address - kWindowBase) + Off, Bytes.data(),
                         std::min(uint32_t(Bytes.size()), BackupRegionTable[I].Source.Size - Off));
  }
  auto* Mirror = static_cast<RegionMirrorProtocol*>(P->Core().Find(REGION_MIRROR_PROTOCOL_GUID));
  uint64_t FlushesBefore = P->TheBoard().CacheFlushes;
  long FaultsBefore = ThreadMinorFaults();
  double Start = ThreadCpuSeconds();
  Run.SetUpSeconds = Start - SetUpStart;
  P->RunAs("platform", [&] { Mirror->ProcessBackupRequest(); });
  Run.Seconds = ThreadCpuSeconds() - Start;
  Run.MinorFaults = ThreadMinorFaults() - FaultsBefore;
  Run.Completed = gFlashMirror.BackupUpdateDone == 1;
  sim::SpiFlashPart& Part = *sim::FindSpiFlash(P->TheBoard())->Part;
  Run.Commands = Part.CommandCount();
  Run.Runs = Part.Log().size();
  Run.Smis = sim::FindPchSpi(*P)->Smis;
  Run.Flushes = P->TheBoard().CacheFlushes - FlushesBefore;
  return Run;
}

// The same bytes copied from primary to backup and compared, in plain memory.
struct PlainCopy {
  std::vector<uint8_t> Flash = std::vector<uint8_t>(0x1000000);
  PlainCopy() {
    for (size_t I = 0; I < Flash.size(); ++I) Flash[I] = uint8_t(I * 2654435761u >> 13);
  }
  void Run() {
    for (unsigned I = 0; I < BackupRegionCount; ++I) {
      const BackupRegionEntry& R = BackupRegionTable[I];
      uint8_t* Destination = Flash.data() + (R.Destination.Address - kWindowBase);
      const uint8_t* Source = Flash.data() + (R.Source.Address - kWindowBase);
      std::memcpy(Destination, Source, R.Source.Size);
      benchmark::DoNotOptimize(std::memcmp(Destination, Source, R.Source.Size));
    }
    benchmark::ClobberMemory();
  }
  // The median CPU time of one copy and compare, warm.
  double MedianSeconds() {
    std::vector<double> Samples;
    Run();
    for (int K = 0; K < kPlainSamples; ++K) {
      double Start = ThreadCpuSeconds();
      Run();
      Samples.push_back(ThreadCpuSeconds() - Start);
    }
    std::nth_element(Samples.begin(), Samples.begin() + kPlainSamples / 2, Samples.end());
    return Samples[kPlainSamples / 2];
  }
};

// A first use in a fresh process: what it took and the page faults it met.
struct ColdRun {
  double Seconds = 0;
  long MinorFaults = 0;
  double SetUpSeconds = 0;
};

// --plain-copy-once: the first copy and compare of a process. Its 16 MiB are
// made and filled before the timer, as the flash part is made before a mirror.
ColdRun FirstPlainCopy() {
  double SetUpStart = ThreadCpuSeconds();
  PlainCopy Copy;
  long FaultsBefore = ThreadMinorFaults();
  double Start = ThreadCpuSeconds();
  Copy.Run();
  return {ThreadCpuSeconds() - Start, ThreadMinorFaults() - FaultsBefore, Start - SetUpStart};
}

void ReportMirror(benchmark::State& State, const MirrorRun& Last, double MeanSeconds, double MeanFaults) {
  double Plain = PlainCopy().MedianSeconds();
  State.counters["mirror_ms"] = MeanSeconds * 1e3;
  State.counters["plain_copy_ms"] = Plain * 1e3;
  State.counters["ratio_to_plain_copy"] = MeanSeconds / Plain;
  State.counters["minor_faults"] = MeanFaults;
  State.counters["flash_commands"] = double(Last.Commands);
  State.counters["command_log_runs"] = double(Last.Runs);
  State.counters["smis"] = double(Last.Smis);
  State.counters["cache_flushes"] = double(Last.Flushes);
  State.SetBytesProcessed(int64_t(State.iterations()) * kMirroredBytes);
}

void WarmMirror(benchmark::State& State, const char* BiosControl) {
  sim::Profile Prof = MirrorProfile(BiosControl);
  TimedMirror(Prof);  // the first one in the process is the cold one
  MirrorRun Last;
  double Total = 0, Faults = 0;
  for (auto _ : State) {
    Last = TimedMirror(Prof);
    if (!Last.Completed) State.SkipWithError("the mirror did not complete");
    State.SetIterationTime(Last.Seconds);
    Total += Last.Seconds;
    Faults += double(Last.MinorFaults);
  }
  ReportMirror(State, Last, Total / double(State.iterations()), Faults / double(State.iterations()));
}

// One sample: this program run again with Flag (--mirror-once and the like),
// timing its first use.
bool ColdSample(const char* Flag, const char* BiosControl, ColdRun& Sample) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return false;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  std::string Self = "/proc/self/exe", FlagArg = Flag, Control = BiosControl;
  char* Argv[] = {Self.data(), FlagArg.data(), Control.data(), nullptr};
  pid_t Child = 0;
  int Spawned = posix_spawn(&Child, Self.c_str(), &Actions, nullptr, Argv, environ);
  posix_spawn_file_actions_destroy(&Actions);
  close(Pipe[1]);
  std::string Out;
  char Buffer[128];
  for (ssize_t N; Spawned == 0 && (N = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Out.append(Buffer, size_t(N));
  close(Pipe[0]);
  int WaitStatus = 0;
  if (Spawned != 0 || waitpid(Child, &WaitStatus, 0) != Child || !WIFEXITED(WaitStatus) ||
      WEXITSTATUS(WaitStatus) != 0)
    return false;
  return std::sscanf(Out.c_str(), "%lf %ld %lf", &Sample.Seconds, &Sample.MinorFaults, &Sample.SetUpSeconds) == 3;
}

// Each sample pairs a fresh process's first mirror with another fresh
// process's first plain copy, so that both meet the same machine.
void ColdMirror(benchmark::State& State, const char* BiosControl, bool Primed) {
  MirrorRun Last = TimedMirror(MirrorProfile(BiosControl));  // for the counts only; not timed here
  double Total = 0, Faults = 0, SetUp = 0, PlainTotal = 0, PlainFaults = 0;
  for (auto _ : State) {
    ColdRun Mirror, Plain;
    if (!ColdSample(Primed ? "--primed-mirror-once" : "--mirror-once", BiosControl, Mirror) ||
        !ColdSample("--plain-copy-once", BiosControl, Plain)) {
      State.SkipWithError("a --mirror-once or --plain-copy-once run failed");
      break;
    }
    State.SetIterationTime(Mirror.Seconds);
    Total += Mirror.Seconds;
    Faults += double(Mirror.MinorFaults);
    SetUp += Mirror.SetUpSeconds;
    PlainTotal += Plain.Seconds;
    PlainFaults += double(Plain.MinorFaults);
  }
  double N = double(std::max<int64_t>(1, int64_t(State.iterations())));
  ReportMirror(State, Last, Total / N, Faults / N);
  State.counters["cold_set_up_ms"] = SetUp / N * 1e3;
  State.counters["plain_copy_cold_ms"] = PlainTotal / N * 1e3;
  State.counters["plain_copy_cold_minor_faults"] = PlainFaults / N;
  State.counters["ratio_to_cold_plain_copy"] = PlainTotal > 0 ? Total / PlainTotal : 0;
}

void BM_FullMirrorWarm(benchmark::State& State) { WarmMirror(State, "0x00"); }
void BM_FullMirrorCold(benchmark::State& State) { ColdMirror(State, "0x00", false); }
void BM_FullMirrorColdPrimed(benchmark::State& State) { ColdMirror(State, "0x00", true); }
void BM_FullMirrorThroughSmmWarm(benchmark::State& State) { WarmMirror(State, "0x22"); }
void BM_FullMirrorThroughSmmCold(benchmark::State& State) { ColdMirror(State, "0x22", false); }
void BM_FullMirrorThroughSmmColdPrimed(benchmark::State& State) { ColdMirror(State, "0x22", true); }

void BM_PlainCopyAndCompare(benchmark::State& State) {
  PlainCopy Copy;
  for (auto _ : State) Copy.Run();
  State.SetBytesProcessed(int64_t(State.iterations()) * kMirroredBytes);
}

// One simulated platform of the default board, built and torn down (no driver started).
void BM_PlatformSetUp(benchmark::State& State) {
  sim::Profile Prof = sim::ParseProfile(std::string("{\"extends\": \"") + sim::kDefaultProfile + "\"}", "bench.json");
  for (auto _ : State) {
    auto P = std::make_unique<sim::Platform>(Prof, sim::MachineState{});
    benchmark::DoNotOptimize(P.get());
    P.reset();
  }
}

}  // namespace

BENCHMARK(BM_FullMirrorCold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FullMirrorColdPrimed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FullMirrorWarm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_FullMirrorThroughSmmCold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FullMirrorThroughSmmColdPrimed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FullMirrorThroughSmmWarm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PlainCopyAndCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlatformSetUp)->Unit(benchmark::kMillisecond);

// "--mirror-once BIOS_CONTROL" (or --primed-mirror-once, --plain-copy-once):
// time this process's first mirror (or plain copy) and print its CPU seconds,
// its minor page faults and the CPU seconds of its set-up.
int main(int argc, char** argv) {
  bool Primed = argc == 3 && std::strcmp(argv[1], "--primed-mirror-once") == 0;
  if (argc == 3 && (Primed || std::strcmp(argv[1], "--mirror-once") == 0)) {
    MirrorRun Run = TimedMirror(MirrorProfile(argv[2]), Primed);
    if (!Run.Completed) return 1;
    std::printf("%.9f %ld %.9f\n", Run.Seconds, Run.MinorFaults, Run.SetUpSeconds);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--plain-copy-once") == 0) {
    ColdRun Run = FirstPlainCopy();
    std::printf("%.9f %ld %.9f\n", Run.Seconds, Run.MinorFaults, Run.SetUpSeconds);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
