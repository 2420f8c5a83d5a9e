// Start-up: protocol placement and order, the NVS area's fixed contents, the
// ratio-list accessor, and what is left behind when start-up cannot proceed.
#include <algorithm>

#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/services.h"
#include "interfaces/coretune/pstate_info.h"
#include "interfaces/framework/firmware_volume.h"
#include "sim/board/pcu_mailbox.h"
#include "sim/platform/acpi.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

class StartupTest : public CoreTuneFixture {};

// Returns the handle of the first entry with this GUID, or null when there is none, so callers
// check for null before comparing handles.
EFI_HANDLE HandleOf(const std::vector<InstalledProtocol>& List, const EFI_GUID& Guid) {
  for (auto& I : List)
    if (GuidEquals(I.Guid, Guid)) return I.Handle;
  return nullptr;
}

TEST_F(StartupTest, PublishesItsProtocolsOnTheDocumentedHandles) {
  Boot(sim::kDefaultProfile);
  std::vector<EFI_GUID> Order;
  // Has to be registered after Boot(), which sets up the core, and before RunEntry(). The check on
  // the running image leaves out protocols that anything other than the driver installs.
  Core().OnInstall.push_back([&](EFI_HANDLE, const EFI_GUID& G, void*) {
    if (Core().RunningImage() == kDriverImage) Order.push_back(G);
  });
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  ASSERT_EQ(Order.size(), 3u);
  EXPECT_TRUE(GuidEquals(Order[0], PSTATE_INFO_PROTOCOL_GUID));
  EXPECT_TRUE(GuidEquals(Order[1], PM_NVS_AREA_PROTOCOL_GUID));
  EXPECT_TRUE(GuidEquals(Order[2], PM_INIT_DONE_PROTOCOL_GUID));

  auto Installed = InstalledByDriver();
  EFI_HANDLE Info = HandleOf(Installed, PSTATE_INFO_PROTOCOL_GUID);
  ASSERT_NE(Info, nullptr);
  EXPECT_NE(Info, Image());
  // The init-done protocol shares the new handle of the P-state protocol, while the NVS protocol
  // sits on the driver's image handle.
  EXPECT_EQ(HandleOf(Installed, PM_INIT_DONE_PROTOCOL_GUID), Info);
  EXPECT_EQ(HandleOf(Installed, PM_NVS_AREA_PROTOCOL_GUID), Image());
  // The init-done protocol carries no interface. Its presence on the handle is the whole message,
  // so a null pointer here is the expected result.
  EXPECT_EQ(Core().HandleInterface(Info, PM_INIT_DONE_PROTOCOL_GUID), nullptr);

  // Found again after start-up, the NVS protocol still leads to the area the driver filled.
  auto* Protocol = static_cast<PmNvsAreaProtocol*>(Core().Find(PM_NVS_AREA_PROTOCOL_GUID));
  ASSERT_NE(Protocol, nullptr);
  EXPECT_EQ(Protocol->Area, Nvs());
  const sim::PoolBuffer* Area = Core().FindBuffer(Protocol->Area);
  ASSERT_NE(Area, nullptr);
  EXPECT_EQ(Area->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(Area->Size, 83u);
  EXPECT_EQ(Area->Address, reinterpret_cast<uint64_t>(Protocol->Area));
  // The SSDT's PNVS region stores the area's address in 32 bits, so an area above 4 GiB could not
  // be described to the operating system.
  EXPECT_LT(Area->Address, 1ull << 32);
}

TEST_F(StartupTest, EveryBuiltInBoardStartsCleanly) {
  for (const std::string& Name : sim::BuiltInProfileNames()) {
    SCOPED_TRACE(Name);
    Boot(Name);
    // Without a policy the driver returns EFI_NOT_FOUND, so such boards have no successful start
    // to check.
    if (sim::FindPmPolicy(Plat()) == nullptr) continue;
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    EXPECT_EQ(InstalledByDriver().size(), 3u);
    // The unary plus passes a promoted copy instead of a reference to the field, and a one-byte
    // value then prints as a number.
    EXPECT_EQ(+Nvs()->Revision, 1);
    // The boot is ended before the faults are read, so that faults recorded at its end are
    // reported as well.
    Plat().FinishBoot();
    for (const std::string& F : Plat().Faults()) ADD_FAILURE() << F;
  }
}

TEST_F(StartupTest, UnloadIsRefusedSoPublishedInterfacesStayValid) {
  Boot(sim::kDefaultProfile);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = Core().LoadedImage(Image());
  ASSERT_NE(Loaded, nullptr);
  ASSERT_NE(Loaded->Unload, nullptr);
  // Calls the driver's handler directly. The refusal must also leave the three protocols in place,
  // because other code may hold pointers into the driver's memory.
  EXPECT_EQ(Loaded->Unload(Image()), EFI_ACCESS_DENIED);
  EXPECT_EQ(InstalledByDriver().size(), 3u);
}

TEST_F(StartupTest, RatioListIsEmptyUntilTheAcpiStepFillsIt) {
  Boot(sim::kDefaultProfile);
  int Calls = 0;
  // Installing the NVS protocol (step 6) lies between the ratio-list install and the ACPI step.
  Core().OnInstall.push_back([&](EFI_HANDLE, const EFI_GUID& G, void*) {
    // Other protocols installed during start-up pass through this callback too. Only the NVS one
    // marks the moment when the list is reachable but not yet filled.
    if (!GuidEquals(G, PM_NVS_AREA_PROTOCOL_GUID)) return;
    auto* Info = static_cast<PStateInfoProtocol*>(Core().Find(PSTATE_INFO_PROTOCOL_GUID));
    ASSERT_NE(Info, nullptr);
    uint8_t* List = nullptr;
    ASSERT_EQ(Info->GetRatioList(&List), EFI_SUCCESS);
    ASSERT_NE(List, nullptr);
    // The first byte is the number of entries, so zero means an empty list.
    EXPECT_EQ(List[0], 0);
    ++Calls;
  });
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  // The ASSERT lines above leave only the callback, and without this count the test would pass
  // even if the callback never got as far as the list.
  EXPECT_EQ(Calls, 1);
}

TEST_F(StartupTest, RatioListRejectsANullAddress) {
  Boot(sim::kDefaultProfile);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  auto* Info = static_cast<PStateInfoProtocol*>(Core().Find(PSTATE_INFO_PROTOCOL_GUID));
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(Info->GetRatioList(nullptr), EFI_INVALID_PARAMETER);
  uint8_t* List = nullptr;
  EXPECT_EQ(Info->GetRatioList(&List), EFI_SUCCESS);
  // The driver's own list, where its module state lies (the image's memory on the shipped images).
  EXPECT_EQ(List, static_cast<const CoreTuneState*>(testsupport::ModuleStateOf(CoreTuneDxeImage))->PStateRatioList);
  // The count in the first byte must not exceed the table's capacity, or readers would run past
  // its end.
  EXPECT_LE(List[0], PStateMaxEntries);
}

// Without the policy or the NVS allocation nothing may stay published or allocated, and no register is touched.
TEST_F(StartupTest, LeavesNothingBehindWhenItCannotStart) {
  enum class Cause { PolicyAbsent, PolicyWithoutConfig, PolicyWithoutRecord, AllocationFails };
  struct Case {
    const char* Name;
    Cause What;
    EFI_STATUS Expected;
  } Cases[] = {
      {"policy absent", Cause::PolicyAbsent, EFI_NOT_FOUND},
      {"policy without Config", Cause::PolicyWithoutConfig, EFI_INVALID_PARAMETER},
      {"policy without a record", Cause::PolicyWithoutRecord, EFI_INVALID_PARAMETER},
      {"83-byte allocation fails", Cause::AllocationFails, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case starts from a new boot, so the damage done for one cause does not carry over to
    // the next.
    Boot(sim::kDefaultProfile);
    switch (C.What) {
      case Cause::PolicyAbsent:
        Core().AbsentProtocols.push_back(PM_POLICY_PROTOCOL_GUID);
        break;
      case Cause::PolicyWithoutConfig:
        Policy().Protocol->Config = nullptr;
        break;
      case Cause::PolicyWithoutRecord:
        // One null record pointer is enough for the whole policy to be refused, even though Config
        // itself is present.
        Policy().Config->ThermalSettings = nullptr;
        break;
      case Cause::AllocationFails:
        // The count covers the allocations made so far, so adding 1 fails the next one, which is
        // the driver's request for the NVS area.
        Core().FailAllocationAt = Core().AllocationCount() + 1;
        break;
    }
    EXPECT_EQ(RunEntry(), C.Expected);
    EXPECT_TRUE(InstalledByDriver().empty());
    EXPECT_TRUE(DriverBuffers().empty());
    EXPECT_TRUE(Board().MsrWriteLog().empty());
    EXPECT_TRUE(BootScript().Entries.empty());
    Plat().FinishBoot();
    EXPECT_TRUE(Board().Faults().empty());
  }
}

TEST_F(StartupTest, NvsAreaHoldsItsFixedValuesAndReservedBytesStayZero) {
  // The two values differ only in bit 31, which the driver copies to byte 57 of the area: 0 for
  // the first and 1 for the second.
  for (uint32_t Flags : {0x01E3E03Fu, 0x81E3E03Fu}) {
    SCOPED_TRACE(Flags);
    BootWith(R"({"policy": {"PmFunctionEnables": {"Flags": )" + std::to_string(Flags) + "}}}");
    // Reserved signature bits 31:28 and 15:12 set: the NVS copy drops them.
    sim::CpuidValue Leaf1 = Board().Cpuid(CPUID_VERSION_INFO, -1);
    // Gives 0xA003F6C3. Masking with 0x0FFF0FFF removes the A and the F and leaves 0x306C3, the
    // value expected below.
    Leaf1.Eax = 0xA000F000 | 0x306C3;
    SetCpuid(CPUID_VERSION_INFO, Leaf1);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    std::vector<uint8_t> Bytes = NvsBytes();
    ASSERT_EQ(Bytes.size(), 83u);
    EXPECT_EQ(Bytes[0], 1);
    EXPECT_EQ(+Nvs()->CpuSignature, 0x306C3u);
    EXPECT_EQ(Bytes[57], Flags >> 31);
    EXPECT_EQ(+Nvs()->FixedValue1, 0x1000);
    EXPECT_EQ(+Nvs()->FixedValue2, 4);
    EXPECT_EQ(+Nvs()->FixedValue3, 0x810);
    EXPECT_EQ(+Nvs()->FixedValue4, 4);
    EXPECT_EQ(Bytes[5], 0);
    for (unsigned I = 58; I <= 74; ++I) EXPECT_EQ(Bytes[I], 0) << "byte " << I;
    EXPECT_EQ(Bytes[82], 0);
    // The policy flags used here have bits 22 to 24 set, so this also shows that they are not
    // copied straight into the feature flags. The shift applies to the promoted field value.
    EXPECT_EQ(+Nvs()->PmFeatureFlags >> 22, 0u);
  }
}

// The driver's own NVS protocol not found again: it carries on with the record it published.
TEST_F(StartupTest, CarriesOnWithItsOwnNvsRecordWhenTheCoreDoesNotFindIt) {
  Boot(sim::kDefaultProfile);
  // Hides the protocol from lookups only. Installing it still works, and it can still be read from
  // the image handle, as the check on HandleInterface shows.
  Core().AbsentProtocols.push_back(PM_NVS_AREA_PROTOCOL_GUID);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_NE(Nvs(), nullptr);
  EXPECT_EQ(Core().HandleInterface(Image(), PM_NVS_AREA_PROTOCOL_GUID), gCoreTune.NvsProtocol);
  EXPECT_EQ(+Nvs()->CpuSignature, Board().Cpuid(CPUID_VERSION_INFO, -1).Eax & 0x0FFF0FFFu);
  // The flags are filled in after the failed lookup, so a non-zero value shows that the later
  // steps wrote to the same record.
  EXPECT_NE(+Nvs()->PmFeatureFlags, 0u);
  EXPECT_EQ(Core().HandlesWith(PM_INIT_DONE_PROTOCOL_GUID).size(), 1u);
}

TEST_F(StartupTest, WithoutInstalledTablesPowerLimitsAndLocksAreSkippedYetStartUpCompletes) {
  Boot(sim::kDefaultProfile);
  // Together with the missing firmware volume protocol this makes the ACPI step fail. The steps
  // that depend on its success must then be skipped, while the rest of start-up still runs.
  Core().AbsentProtocols.push_back(EFI_ACPI_TABLE_PROTOCOL_GUID);
  Core().AbsentProtocols.push_back(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  for (const auto& W : Board().MsrWriteLog()) {
    EXPECT_NE(W.Index, MSR_PKG_POWER_LIMIT) << "power limits programmed";
    EXPECT_NE(W.Index, IA32_PERF_CTL) << "boot ratio programmed";
  }
  // The C-state configuration must stay unlocked as well, since locking belongs to the skipped
  // steps.
  EXPECT_FALSE(BitIsSet(Msr(MSR_PKG_CST_CONFIG_CONTROL), CST_CONFIG_LOCK));
  EXPECT_EQ(Core().HandlesWith(PM_INIT_DONE_PROTOCOL_GUID).size(), 1u);
  EXPECT_TRUE(HasGuid(ProtocolsOn(gCoreTune.PStateInfoHandle), PM_INIT_DONE_PROTOCOL_GUID));
}

// The C-state steps in their order: C-state control (C1E), the command-09
// setting, the FADT, MSR_POWER_CTL bit 30, the command-27 setting.
TEST_F(StartupTest, CStateStepsRunInTheirOrder) {
  Boot("ultrabook-306d4");  // class 0 and signature class 0x306D0: both mailbox settings apply
  Policy().Config->Command09Mode = 1;
  Policy().Config->Mailbox27Setting = 1;
  // Bit 30 starts out clear, so the first recorded write that has it set is the driver's own step
  // and not a value carried over from the board.
  SetMsr(MSR_POWER_CTL, Msr(MSR_POWER_CTL) & ~(1ull << POWER_CTL_BIT30));
  sim::PcuMailbox& Mailbox = *sim::FindPcuMailbox(Board());
  sim::AcpiTables& Acpi = *Plat().Find<sim::AcpiTables>();

  // What had happened by each MSR_POWER_CTL write.
  struct Seen {
    uint64_t Value;
    std::vector<uint32_t> Commands;
    size_t Tables;
  };
  std::vector<Seen> Writes;
  sim::MsrModel* PowerCtl = Board().Msr(MSR_POWER_CTL);
  ASSERT_NE(PowerCtl, nullptr);
  // The earlier handler is captured by value and called first, so whatever the board model does on
  // a write still happens.
  auto Previous = PowerCtl->OnWrite;
  PowerCtl->OnWrite = [&, Previous](sim::Board& B, unsigned Thread, uint64_t Written) {
    if (Previous) Previous(B, Thread, Written);
    // The commands are copied at the time of the write. A reference to the log would show the
    // commands sent later as well and lose the order.
    std::vector<uint32_t> Commands;
    for (const sim::PcuMailboxCommand& C : Mailbox.Log()) Commands.push_back(C.Command);
    Writes.push_back({Written, Commands, Acpi.Installed().size()});
  };
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  auto Bit30 = std::find_if(Writes.begin(), Writes.end(), [](const Seen& W) { return BitIsSet(W.Value, 30); });
  ASSERT_NE(Bit30, Writes.end());
  // Guarantees an earlier write, without which stepping back from Bit30 would leave the vector.
  ASSERT_NE(Bit30, Writes.begin());
  const Seen& CStateControl = *(Bit30 - 1);
  EXPECT_TRUE(CStateControl.Commands.empty()) << "no mailbox command before C-state control";
  EXPECT_EQ(CStateControl.Tables, 0u) << "no table before C-state control";
  // Exactly one command may have been sent by now. The second log entry, checked at the end,
  // therefore came after the write of bit 30.
  EXPECT_EQ(Bit30->Commands, (std::vector<uint32_t>{0x80000909})) << "command 09 before bit 30, command 27 after";
  ASSERT_EQ(Bit30->Tables, 1u) << "the FADT before bit 30";
  EXPECT_EQ(Acpi.Installed()[0]->Signature(), "FACP");
  ASSERT_GE(Mailbox.Log().size(), 2u);
  EXPECT_EQ(Mailbox.Log()[1].Command, 0x80000027u);
}

}  // namespace
}  // namespace coretune_test
