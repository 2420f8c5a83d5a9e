// The shipped images in the CPU emulator against the host build, in the same run:
//   WholeBoardBoot  one boot of the default board as fwsim runs it (the three
//                   drivers' entry points, then the outside callers of what they
//                   published); the images should stay within 50 times the host
//                   build (ratio_to_host);
//   MirrorBoot      the boot that mirrors the four regions (4 MiB):
//                   ProcessBackupRequest, then FinishBackupRequest, after the
//                   driver started on a board with request 2; the images should
//                   take under a second of CPU (cpu_seconds).
// Building each platform is not timed (the same for both builds). The Time
// column is the images'; host_ms is the host build's, measured in this run.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "generated/dxe_driver_images.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "sim/board/spi_flash.h"
#include "sim/image_runner/driver_images.h"
#include "sim/platform/platform.h"
#include "tools/fwsim/report.h"

namespace {

const std::string kImages = FW_BINARY_DIR "/efi";

double CpuSeconds() {
  timespec T;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// The whole boot of the default board, as fwsim dispatches it; the CPU seconds it took.
double BootOnce(const sim::Profile& Profile, bool& Clean) {
  sim::Platform P(Profile);
  double Start = CpuSeconds();
  const fwsim::RunOptions Options;
  fwsim::BootContext Ctx{P, Options, 1, {}, {}, nullptr};
  for (const DxeDriverImage* Image : kDxeDriverImages) {
    fwsim::DriverRun Run;
    Run.Name = Image->Name;
    if (P.DependenciesMet(*Image)) {
      sim::LoadedDriver Loaded;
      Run.Dispatched = true;
      Run.EntryStatus = P.LoadAndStartDriver(*Image, &Loaded);
      Run.Image = Loaded.Handle;
    }
    Ctx.Drivers.push_back(Run);
  }
  for (const fwsim::AfterEntryHook& Hook : fwsim::AfterEntryHooks()) Hook.Run(Ctx);
  P.FinishBoot();
  double Seconds = CpuSeconds() - Start;
  Clean = Clean && P.Faults().empty();
  return Seconds;
}

// The mirroring boot: the driver started untimed, then the protocol's two calls timed.
double MirrorOnce(const sim::Profile& Profile, bool& Clean) {
  sim::Platform P(Profile);
  P.LoadAndStartDriver(FlashMirrorDxeImage);
  auto* Mirror = static_cast<RegionMirrorProtocol*>(P.Core().Find(REGION_MIRROR_PROTOCOL_GUID));
  if (Mirror == nullptr) {
    Clean = false;
    return 0;
  }
  double Start = CpuSeconds();
  EFI_STATUS Status = EFI_ABORTED;
  P.RunAs("platform", [&] { Status = Mirror->ProcessBackupRequest(); });
  P.RunAs("platform", [&] { Mirror->FinishBackupRequest(); });
  double Seconds = CpuSeconds() - Start;
  P.FinishBoot();
  // A mirror that did not run would be quick for the wrong reason.
  Clean = Clean && Status == EFI_SUCCESS && P.Faults().empty() && P.TheBoard().Flash().Part->WriteCommands > 1000;
  return Seconds;
}

// The host build's figure, measured before the images run.
template <class Once>
double HostSeconds(const sim::Profile& Profile, Once F, int Samples) {
  sim::UseShippedImages("");
  bool Clean = true;
  F(Profile, Clean);  // warm
  double Total = 0;
  for (int I = 0; I < Samples; ++I) Total += F(Profile, Clean);
  return Total / Samples;
}

template <class Once>
void Compare(benchmark::State& State, const sim::Profile& Profile, Once F, int HostSamples) {
  double Host = HostSeconds(Profile, F, HostSamples);
  sim::UseShippedImages(kImages);
  bool Clean = true;
  F(Profile, Clean);  // placing the images and the first translations are not the boot's
  double Images = 0;
  int64_t Runs = 0;
  for (auto _ : State) {
    double Seconds = F(Profile, Clean);
    State.SetIterationTime(Seconds);
    Images += Seconds;
    ++Runs;
  }
  sim::UseShippedImages("");
  if (!Clean) State.SkipWithError("a boot did not run cleanly");
  State.counters["host_ms"] = Host * 1e3;
  State.counters["cpu_seconds"] = Images / double(Runs);
  State.counters["ratio_to_host"] = Images / double(Runs) / Host;
}

const char* const kMirrorBoard = R"({
  "name": "mirror", "extends": "desktop-306c3-backup",
  "variables": {"UpdateBackupBIOSImage": {"guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8", "data": "02"}}
})";

void WholeBoardBoot(benchmark::State& State) {
  Compare(State, sim::LoadProfile(sim::kDefaultProfile), BootOnce, 30);
}
void MirrorBoot(benchmark::State& State) {
  Compare(State, sim::ParseProfile(kMirrorBoard, "<bench>"), MirrorOnce, 10);
}

BENCHMARK(WholeBoardBoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(MirrorBoot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
