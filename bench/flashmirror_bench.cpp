// The full four-region mirror (4 MiB) on the simulated board, beside a plain
// copy-and-compare of the same bytes, with the flash commands, SMIs and cache
// flushes one mirror costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "flashmirror/flashmirror.h"
#include "generated/dxe_driver_images.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/pch_spi.h"
#include "sim/platform/platform.h"

namespace {

constexpr uint64_t kWindowBase = 0xFF000000;  // where the 16 MiB part's byte 0 lies

sim::Profile MirrorProfile(const char* BiosControl) {
  std::string Text = std::string("{\"extends\": \"") + sim::kDefaultProfile +
                     "\", \"variables\": {\"UpdateBackupBIOSImage\": {\"guid\": "
                     "\"D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8\", \"data\": \"02\"}}, \"flash\": {\"bios_control\": \"" +
                     BiosControl + "\"}}";
  return sim::ParseProfile(Text, "flashmirror-bench.json");
}

void FullMirror(benchmark::State& State, const char* BiosControl) {
  sim::Profile Prof = MirrorProfile(BiosControl);
  double Commands = 0, Smis = 0, Flushes = 0;
  for (auto _ : State) {
    State.PauseTiming();
    auto P = std::make_unique<sim::Platform>(Prof, sim::MachineState{});
    P->LoadAndStartDriver(FlashMirrorDxeImage);
    auto* Mirror = static_cast<RegionMirrorProtocol*>(P->Core().Find(REGION_MIRROR_PROTOCOL_GUID));
    uint64_t FlushesBefore = P->TheBoard().CacheFlushes;
    State.ResumeTiming();
    P->RunAs("platform", [&] { Mirror->ProcessBackupRequest(); });
    State.PauseTiming();
    if (gFlashMirror.BackupUpdateDone != 1) State.SkipWithError("the mirror did not complete");
    Commands = double(sim::FindSpiFlash(P->TheBoard())->Part->Log().size());
    Smis = sim::FindPchSpi(*P)->Smis;
    Flushes = double(P->TheBoard().CacheFlushes - FlushesBefore);
    P.reset();
    State.ResumeTiming();
  }
  State.counters["flash_commands"] = Commands;
  State.counters["smis"] = Smis;
  State.counters["cache_flushes"] = Flushes;
  State.SetBytesProcessed(int64_t(State.iterations()) * 0x400000);
}

void BM_FullMirror(benchmark::State& State) { FullMirror(State, "0x00"); }
void BM_FullMirrorThroughSmm(benchmark::State& State) { FullMirror(State, "0x22"); }

// The same bytes copied from primary to backup and compared, in plain memory.
void BM_PlainCopyAndCompare(benchmark::State& State) {
  std::vector<uint8_t> Flash(0x1000000);
  for (size_t I = 0; I < Flash.size(); ++I) Flash[I] = uint8_t(I * 2654435761u >> 13);
  for (auto _ : State) {
    for (unsigned I = 0; I < BackupRegionCount; ++I) {
      const BackupRegionEntry& R = BackupRegionTable[I];
      uint8_t* Destination = Flash.data() + (R.Destination.Address - kWindowBase);
      const uint8_t* Source = Flash.data() + (R.Source.Address - kWindowBase);
      std::memcpy(Destination, Source, R.Source.Size);
      benchmark::DoNotOptimize(std::memcmp(Destination, Source, R.Source.Size));
    }
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * 0x400000);
}

}  // namespace

BENCHMARK(BM_FullMirror)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FullMirrorThroughSmm)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainCopyAndCompare)->Unit(benchmark::kMillisecond);
