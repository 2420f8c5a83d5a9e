// The ACPI step: which tables are installed, which are kept in reserved memory
// with their addresses patched in, what status reaches the caller, and the
// checksum of the copies.
#include "tests/coretune/acpi_fixture.h"

namespace coretune_test {
namespace {

// Spoils the checksum byte at offset 9 and a byte of the body, so the result is right only if the
// function works from the current contents and ignores the old checksum.
TEST(AcpiChecksumTest, SetTableChecksumMakesTheTableSumToZero) {
  Bytes T = CompiledTable("ApIst");
  T[9] = 0x5A;
  T[40] ^= 0xFF;
  SetTableChecksum(T.data(), uint32_t(T.size()), 9);
  // An ACPI table is valid when its bytes add up to zero modulo 256, so the sum is cut to 8 bits
  // at each step.
  uint8_t Sum = 0;
  for (uint8_t B : T) Sum = uint8_t(Sum + B);
  EXPECT_EQ(Sum, 0);
  Bytes Before = T;
  // With a length of 36 the last valid offset is 35. The buffer itself is longer, so a stray write
  // to byte 36 would land inside it and show up in the comparison.
  SetTableChecksum(T.data(), 36, 36);  // an offset outside the table is not written
  EXPECT_EQ(T, Before);
}

// ---- LoadAcpiTables ----------------------------------------------------------------------------

TEST_F(AcpiTablesTest, MultiThreadKeepsRunTimeTablesInReservedMemoryAndPatchesTheirAddresses) {
  PrepareDriver(PmfPStates | PmfTurbo | PmfMultiThread | PmfC1 | PmfC3 | PmfTStates);
  SetPlatformInfo(8, 34);
  ASSERT_EQ(Load(), EFI_SUCCESS);

  // ApIst, Cpu0Cst and ApCst are missing from this list because they are kept in memory for
  // CpuSsdt to load later.
  EXPECT_EQ(InstalledIds(), (std::vector<std::string>{"Cpu0Ist", "CpuSsdt", "Cpu0Tst", "ApTst"}));
  const sim::AcpiTable* Ssdt = InstalledSsdt("CpuSsdt");
  ASSERT_NE(Ssdt, nullptr);
  EXPECT_TRUE(Ssdt->ChecksumValid());
  const Bytes& T = Ssdt->Bytes;
  // Finds the AML name operator followed by SSDT, the package that lists the loadable tables. Its
  // entries are 20 bytes apart: entry E has its address at offset 20 + 20 * E and its length at 25
  // + 20 * E. Entry 0 is Cpu0Ist.
  size_t Package = Find(T, "\x08SSDT");
  const char* Ids[] = {"ApIst", "Cpu0Cst", "ApCst"};
  // Must stay in the same order as Ids, since one index serves both arrays and the package entry
  // as well.
  const SsdtId Kept[] = {SsdtApIst, SsdtCpu0Cst, SsdtApCst};
  for (unsigned K = 0; K < 3; ++K) {
    SCOPED_TRACE(Ids[K]);
    // The kept tables begin at entry 1, hence 40 rather than 20. For ApCst, K is 2, so the address
    // is at 80 and the length at 85.
    uint32_t Address = Get32(T.data() + Package + 40 + 20 * K);
    uint32_t TableLength = Get32(T.data() + Package + 45 + 20 * K);
    const sim::PoolBuffer* B = Platform->Core().FindBuffer(reinterpret_cast<void*>(uintptr_t(Address)));
    ASSERT_NE(B, nullptr) << "the package points at no live buffer";
    EXPECT_EQ(B->Type, EfiReservedMemoryType);
    // The entry must hold the start of the buffer. As the package has room for 32 bits only,
    // equality also shows that the copy lies below 4 GiB.
    EXPECT_EQ(B->Address, Address);
    EXPECT_EQ(B->Size, TableLength);
    Bytes Copy(reinterpret_cast<uint8_t*>(uintptr_t(Address)),
               reinterpret_cast<uint8_t*>(uintptr_t(Address)) + TableLength);
    EXPECT_EQ(Copy, CompiledTable(Ids[K])) << "the copy is the table as read, checksum included";
    EXPECT_EQ(gCoreTune.Ssdt[Kept[K]], reinterpret_cast<uint8_t*>(uintptr_t(Address)));
  }
  // Cpu0Ist was installed and released: its entry still carries where it lay and its patched length.
  EXPECT_EQ(Get32(T.data() + Package + 25), InstalledSsdt("Cpu0Ist")->Length());
  EXPECT_NE(Get32(T.data() + Package + 20), 0u);
  // Finds the operation region named PNVS. Its 32-bit base address is 7 bytes after the match and
  // its 16-bit length 12 bytes after it. The length must be the 83 bytes of the NVS area.
  size_t Region = Find(T, "\x80PNVS");
  EXPECT_EQ(Get32(T.data() + Region + 7), uint32_t(reinterpret_cast<uintptr_t>(Nvs())));
  EXPECT_EQ(Get16(T.data() + Region + 12), 83);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, SingleThreadWithoutCStatesInstallsNoCstButStillPatchesTheAddresses) {
  PrepareDriver(PmfPStates);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(InstalledIds(), (std::vector<std::string>{"Cpu0Ist", "CpuSsdt"}));
  const Bytes& T = InstalledSsdt("CpuSsdt")->Bytes;
  size_t Package = Find(T, "\x08SSDT");
  const char* Ids[] = {"Cpu0Ist", "ApIst", "Cpu0Cst", "ApCst"};
  for (unsigned E = 0; E < 4; ++E) {
    SCOPED_TRACE(Ids[E]);
    EXPECT_NE(Get32(T.data() + Package + 20 + 20 * E), 0x80000000u);
    EXPECT_NE(Get32(T.data() + Package + 20 + 20 * E), 0u);
    // Cpu0Ist changes length when it is patched, so its entry is compared with the installed
    // table. The other three are listed with their compiled size.
    uint32_t Expected = E == 0 ? InstalledSsdt("Cpu0Ist")->Length() : uint32_t(CompiledTable(Ids[E]).size());
    EXPECT_EQ(Get32(T.data() + Package + 25 + 20 * E), Expected);
  }
  // Nothing is kept on this path, so the addresses in the package lead to no live copy. That is
  // why the loop checks their values without following them.
  for (unsigned I = 0; I < SsdtCount; ++I) EXPECT_EQ(gCoreTune.Ssdt[I], nullptr);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, FeatureFlagsAndPolicyChooseTheInstalledTables) {
  struct Case {
    const char* Name;
    uint32_t Flags;
    std::string Policy;
    std::vector<std::string> Expected;
  };
  // The last two cases pass no feature flags, so Zentrill and CtdpB depend on the policy alone:
  // bit 31 of Flags for the first, and CtdpAcpiTable equal to exactly 1 for the second.
  const Case Cases[] = {
      {"C-states on one thread install Cpu0Cst", PmfPStates | PmfC1 | PmfC6, "", {"Cpu0Ist", "Cpu0Cst", "CpuSsdt"}},
      {"no P-states: Cpu0Ist is not installed", PmfC1, "", {"Cpu0Cst", "CpuSsdt"}},
      {"T-states on one thread: no ApTst", PmfTStates, "", {"CpuSsdt", "Cpu0Tst"}},
      {"Zentrill and CtdpB by policy",
       0,
       R"(, "policy": {"PmFunctionEnables": {"Flags": "0x80000000"}, "PmPowerLimitSettings": {"CtdpAcpiTable": 1}})",
       {"CpuSsdt", "Zentrill", "CtdpB"}},
      {"CtdpAcpiTable other than 1", 0, R"(, "policy": {"PmPowerLimitSettings": {"CtdpAcpiTable": 2}})", {"CpuSsdt"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard(C.Policy);
    PrepareDriver(C.Flags);
    ASSERT_EQ(Load(), EFI_SUCCESS);
    EXPECT_EQ(InstalledIds(), C.Expected);
    for (const sim::AcpiTable* T : Acpi().Installed()) EXPECT_TRUE(T->ChecksumValid()) << T->OemTableId();
    ExpectNoLeaksOrFaults();
  }
}

// The installs run in the order Cpu0Ist, CpuSsdt, Cpu0Tst, counted from 1. The status of a later
// install replaces that of an earlier one, so a failure at 2 is hidden by the success at 3.
TEST_F(AcpiTablesTest, InstallationErrorsReachTheCallerOnlyFromTheLastTable) {
  PrepareDriver(PmfPStates | PmfTStates);
  Acpi().FailInstallAt = 2;  // CpuSsdt; Cpu0Tst comes after it
  EXPECT_EQ(Load(), EFI_SUCCESS);
  // Drops the first board, so that the second run counts its installs on a new one.
  Platform.reset();
  PrepareDriver(PmfPStates | PmfTStates);
  Acpi().FailInstallAt = 3;  // Cpu0Tst
  EXPECT_EQ(Load(), EFI_OUT_OF_RESOURCES);
}

TEST_F(AcpiTablesTest, AnAllocationFailureForACopyReleasesEverything) {
  // Several threads with a C-state need three copies, so the failing second one leaves a first
  // copy that has to be released.
  PrepareDriver(PmfPStates | PmfMultiThread | PmfC1);
  // The handle array and the nine sections come first, then the copies: the second copy fails.
  Platform->Core().FailAllocationAt = Platform->Core().AllocationCount() + 1 + 9 + 2;
  EXPECT_EQ(Load(), EFI_OUT_OF_RESOURCES);
  // Cpu0Ist goes in before the copies are made and is not taken back. CpuSsdt is held back, as its
  // package would name copies that do not exist.
  EXPECT_EQ(InstalledIds(), (std::vector<std::string>{"Cpu0Ist"}));
  for (auto& [Address, B] : Platform->Core().LiveBuffers())
    EXPECT_FALSE(B.Owner == "CoreTuneDxe" && B.Type == EfiReservedMemoryType) << "copy left behind";
  ExpectNoLeaksOrFaults();
}

}  // namespace
}  // namespace coretune_test
