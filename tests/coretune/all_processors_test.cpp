// RunOnAllProcessors: the boot processor first, then each application
// processor in turn, every one with the same argument and its own MSRs.
#include <vector>

#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

struct Visit {
  unsigned Thread;
  void* Argument;
};
// Filled in call order, so the index is the position in the sequence. It is global because the
// callback's one parameter is itself under test and can't carry the container.
std::vector<Visit> gVisits;

void EFIAPI RecordVisit(void* Argument) {
  gVisits.push_back({sim::ActiveBoard()->CurrentThread(), Argument});
  // A per-thread register written through HardwareAccess lands on the running processor.
  uint64_t PerfCtl = ReadMsr(IA32_PERF_CTL);
  // Thread 3 writes 0x13 to its own ratio field, so a write that landed on the wrong processor
  // shows up as a wrong value there.
  WriteMsr(IA32_PERF_CTL, SetField(PerfCtl, PERF_CTL_TARGET_RATIO, 0x10 + sim::ActiveBoard()->CurrentThread()));
}

class AllProcessorsTest : public CoreTuneFixture {
 protected:
  void SetUp() override {
    CoreTuneFixture::SetUp();
    gVisits.clear();
  }
};

TEST_F(AllProcessorsTest, BootProcessorFirstThenEachApplicationProcessorInTurn) {
  for (unsigned Threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(Threads);
    // SetUp runs once per test, not once per thread count, so visits from the previous count have
    // to be dropped here.
    gVisits.clear();
    BootWith(R"({"cpu": {"threads": )" + std::to_string(Threads) + "}}");
    PrepareDriverState();
    SetMsr(IA32_PERF_CTL, 0);
    // Only the address matters; the value is never read.
    int Shared = 0;
    Mp().Status = EFI_DEVICE_ERROR;  // whatever StartupAllAPs reports comes back
    EFI_STATUS Status = EFI_SUCCESS;
    AsDriver([&] { Status = RunOnAllProcessors(RecordVisit, &Shared); });
    EXPECT_EQ(Status, EFI_DEVICE_ERROR);

    ASSERT_EQ(gVisits.size(), Threads);
    for (unsigned T = 0; T < Threads; ++T) {
      EXPECT_EQ(gVisits[T].Thread, T);
      EXPECT_EQ(gVisits[T].Argument, &Shared);
      EXPECT_EQ(GetBits(Msr(IA32_PERF_CTL, T), 14, 8), 0x10 + T);
    }
    // Control must be back on the boot processor once the application processors have run.
    EXPECT_EQ(Board().CurrentThread(), 0u);

    // One call is expected even with a single thread, so the request is made, and its status
    // returned, when there are no application processors to start.
    ASSERT_EQ(Mp().Calls.size(), 1u);
    const sim::MpServicesModel::Call& Call = Mp().Calls[0];
    // SingleThread makes the processors take turns, which gives the fixed visit order checked
    // above. With no wait event the call blocks, and a timeout of zero means no time limit.
    EXPECT_TRUE(Call.SingleThread);
    EXPECT_FALSE(Call.WaitEvent);
    EXPECT_EQ(Call.TimeoutMicroseconds, 0u);
    EXPECT_FALSE(Call.FailedCpuList);
    EXPECT_EQ(Call.Argument, &Shared);
  }
}

TEST_F(AllProcessorsTest, NullArgumentReachesEveryProcessor) {
  BootWith(R"({"cpu": {"threads": 4}})");
  PrepareDriverState();
  AsDriver([] { RunOnAllProcessors(RecordVisit, nullptr); });
  ASSERT_EQ(gVisits.size(), 4u);
  for (const Visit& V : gVisits) EXPECT_EQ(V.Argument, nullptr);
}

TEST_F(AllProcessorsTest, WithoutMpServicesOnlyTheBootProcessorRunsAndTheCallSaysSo) {
  BootWith(R"({"cpu": {"threads": 4}})");
  PrepareDriverState();
  gCoreTune.MpServices = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  AsDriver([&] { Status = RunOnAllProcessors(RecordVisit, nullptr); });
  // The error doesn't mean that nothing ran: the callback has already been executed once, on
  // thread 0.
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  ASSERT_EQ(gVisits.size(), 1u);
  EXPECT_EQ(gVisits[0].Thread, 0u);
  EXPECT_TRUE(Mp().Calls.empty());
}

// The start-up locates MP services itself; made absent, the whole boot programs the boot processor only.
TEST_F(AllProcessorsTest, StartUpWithoutMpServicesProgramsTheBootProcessorOnly) {
  BootWith(R"({"cpu": {"threads": 4}})");
  // Has to precede RunEntry, because the protocol lookup happens during start-up.
  Core().AbsentProtocols.push_back(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gCoreTune.MpServices, nullptr);
  EXPECT_TRUE(Mp().Calls.empty());
  for (const auto& W : Board().MsrWriteLog()) EXPECT_EQ(W.Thread, 0u) << "MSR " << std::hex << W.Index;
}

}  // namespace
}  // namespace coretune_test
