// The whole simulated CoreTuneDxe boot: a fresh image load and the entry point
// on a freshly built platform, for the default board, for a 64-thread board,
// and for the default part with the thread count swept, which shows how the
// boot grows with the number of logical processors (the per-processor steps
// run once on each).
//
// Building the platform is not timed: it is dominated by blocks the driver
// does not use (the SPI flash contents), and each iteration needs a new one
// because the entry point leaves its protocols and pool buffers behind.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "generated/dxe_driver_images.h"
#include "sim/platform/platform.h"

namespace {

// The default part as a 32-core, 64-thread package.
const char* const kServerProfile = R"({
  "name": "server-64t-306c3",
  "extends": "desktop-306c3",
  "description": "the default board's part with 32 cores and 64 threads",
  "cpu": {"threads": 64, "threads_per_core": 2, "msrs": {"0x35": "0x200040"}}
})";

// The default part with N threads, two per core (one when N is 1).
std::string ThreadsProfile(unsigned Threads) {
  unsigned PerCore = Threads > 1 ? 2 : 1;
  unsigned Cores = Threads / PerCore;
  char Text[256];
  std::snprintf(Text, sizeof Text,
                R"({"extends": "desktop-306c3", "cpu": {"threads": %u, "threads_per_core": %u,
                    "msrs": {"0x35": "0x%X"}}})",
                Threads, PerCore, (Cores << 16) | Threads);
  return Text;
}

void Boot(benchmark::State& State, const sim::Profile& Profile) {
  unsigned Threads = 0;
  uint64_t MsrWrites = 0;
  for (auto _ : State) {
    State.PauseTiming();
    auto P = std::make_unique<sim::Platform>(Profile);
    State.ResumeTiming();
    EFI_STATUS Status = P->LoadAndStartDriver(CoreTuneDxeImage);
    State.PauseTiming();
    if (Status != EFI_SUCCESS || !P->Faults().empty()) State.SkipWithError("the boot did not run cleanly");
    Threads = P->TheBoard().ThreadCount();
    MsrWrites = P->TheBoard().MsrWriteLog().size();
    P.reset();
    State.ResumeTiming();
  }
  State.counters["threads"] = Threads;
  State.counters["msr_writes"] = double(MsrWrites);
  // The boot's time shared out over its logical processors: along the sweep it
  // falls towards the cost of one more processor while the fixed steps dominate
  // less, and it would grow if a per-processor step were more than linear.
  State.counters["per_thread"] =
      benchmark::Counter(double(Threads), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void DefaultBoard(benchmark::State& State) { Boot(State, sim::LoadProfile(sim::kDefaultProfile)); }
void Server64Threads(benchmark::State& State) { Boot(State, sim::ParseProfile(kServerProfile, "<bench>")); }
void ThreadSweep(benchmark::State& State) {
  Boot(State, sim::ParseProfile(ThreadsProfile(unsigned(State.range(0))), "<bench>"));
}

// Each iteration builds a platform first (untimed, but slow): a fixed count keeps the run short.
BENCHMARK(DefaultBoard)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(Server64Threads)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(ThreadSweep)->Unit(benchmark::kMillisecond)->Iterations(10)->RangeMultiplier(2)->Range(1, 128);

}  // namespace
