// Reading the processor SSDT file: the volume that holds it, malformed or
// incomplete section lists, and a later section replacing an earlier one.
#include "sim/platform/ffs.h"
#include "tests/coretune/acpi_fixture.h"

namespace coretune_test {
namespace {

constexpr EFI_GUID kSsdtFile = {0xC38FB0E2, 0x0C43, 0x49C9, {0xB5, 0x44, 0x9B, 0x17, 0xAA, 0x4D, 0xCB, 0xA3}};

Bytes SsdtFile(const std::vector<Bytes>& Sections) {
  std::vector<Bytes> Built;
  for (const Bytes& S : Sections) Built.push_back(sim::ffs::BuildSection(EFI_SECTION_RAW, S));
  return sim::ffs::BuildFile(kSsdtFile, EFI_FV_FILETYPE_FREEFORM, 0, sim::ffs::JoinSections(Built));
}

Bytes WithLength(Bytes T, uint32_t L) {
  std::memcpy(T.data() + 4, &L, 4);
  return T;
}

TEST_F(AcpiTablesTest, MalformedOrIncompleteFilesInstallNothingAndLeakNothing) {
  const Bytes CpuSsdt = CompiledTable("CpuSsdt"), Cpu0Ist = CompiledTable("Cpu0Ist");
  const Bytes Cpu0Cst = CompiledTable("Cpu0Cst"), ApIst = CompiledTable("ApIst"), ApCst = CompiledTable("ApCst");
  struct Case {
    const char* Name;
    std::vector<Bytes> Sections;
    uint32_t Flags;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"section shorter than 8 bytes", {Cpu0Ist, Bytes{'S', 'S', 'D', 'T'}, CpuSsdt}, PmfPStates, EFI_BUFFER_TOO_SMALL},
      {"Length beyond the section",
       {Cpu0Ist, WithLength(CpuSsdt, uint32_t(CpuSsdt.size() + 1))},
       PmfPStates,
       EFI_BAD_BUFFER_SIZE},
      {"8 to 35 bytes cannot hold a table header",
       {Cpu0Ist, WithLength(Bytes(CpuSsdt.begin(), CpuSsdt.begin() + 20), 20), CpuSsdt},
       PmfPStates,
       EFI_BAD_BUFFER_SIZE},
      {"Length below a table header", {Cpu0Ist, WithLength(CpuSsdt, 30)}, PmfPStates, EFI_BAD_BUFFER_SIZE},
      {"Cpu0Ist without a CPU0 scope",
       {CpuSsdt, WithLength(Bytes(Cpu0Ist.begin(), Cpu0Ist.begin() + 40), 40)},
       PmfPStates,
       EFI_NOT_FOUND},
      {"no CpuSsdt", {Cpu0Ist}, PmfPStates, EFI_NOT_FOUND},
      {"no Cpu0Ist with P-states", {CpuSsdt}, PmfPStates, EFI_NOT_FOUND},
      {"no ApCst with several threads", {CpuSsdt, Cpu0Ist, ApIst, Cpu0Cst}, PmfPStates | PmfMultiThread, EFI_NOT_FOUND},
      {"no sections at all", {}, PmfPStates, EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard("", false);
    Platform->Find<sim::FirmwareVolumes>()->AddVolume().AddFile(SsdtFile(C.Sections));
    PrepareDriver(C.Flags);
    EXPECT_EQ(Load(), C.Expected);
    EXPECT_TRUE(Acpi().Installed().empty());
    for (unsigned I = 0; I < SsdtCount; ++I) EXPECT_EQ(gCoreTune.Ssdt[I], nullptr);
    for (auto& [Address, B] : Platform->Core().LiveBuffers())
      EXPECT_FALSE(B.Owner == "CoreTuneDxe" && B.Type == EfiReservedMemoryType) << "copy left behind";
    ExpectNoLeaksOrFaults();
  }
}

// Only "not found" ends the section list; a section the volume cannot hand
// over stops the step with that error, before any table is installed.
TEST_F(AcpiTablesTest, AnUnreadableSectionEndsTheStepWithItsError) {
  struct Case {
    const char* Name;
    EFI_STATUS Failure;
    EFI_STATUS Expected;
  } Cases[] = {
      {"device error", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"no memory for the section", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
      {"corrupted volume", EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED},
      {"not found ends the file", EFI_NOT_FOUND, EFI_SUCCESS},
  };
  const Bytes CpuSsdt = CompiledTable("CpuSsdt"), Cpu0Tst = CompiledTable("Cpu0Tst");
  const Bytes ApTst = CompiledTable("ApTst");
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard("", false);
    sim::FirmwareVolume& Volume = Platform->Find<sim::FirmwareVolumes>()->AddVolume();
    Volume.AddFile(SsdtFile({CpuSsdt, Cpu0Tst, ApTst}));
    Volume.SectionStatus[2] = C.Failure;  // ApTst
    PrepareDriver(PmfTStates);
    EXPECT_EQ(Load(), C.Expected);
    if (EFI_ERROR(C.Expected)) {
      EXPECT_TRUE(Acpi().Installed().empty());
      for (unsigned I = 0; I < SsdtCount; ++I) EXPECT_EQ(gCoreTune.Ssdt[I], nullptr);
    } else {
      EXPECT_EQ(InstalledIds(), (std::vector<std::string>{"CpuSsdt", "Cpu0Tst"}));
    }
    ExpectNoLeaksOrFaults();
  }
}

TEST_F(AcpiTablesTest, ALaterSectionWithTheSameIdReplacesTheEarlierOne) {
  const Bytes CpuSsdt = CompiledTable("CpuSsdt");
  Bytes Cpu0Tst = CompiledTable("Cpu0Tst");
  Bytes Second = Cpu0Tst;
  Second[24] ^= 0x01;  // OEM revision tells them apart
  MakeBoard("", false);
  Platform->Find<sim::FirmwareVolumes>()->AddVolume().AddFile(SsdtFile({CpuSsdt, Cpu0Tst, Second}));
  PrepareDriver(PmfTStates);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const sim::AcpiTable* T = InstalledSsdt("Cpu0Tst");
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T->Bytes[24], Second[24]);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, WithoutAVolumeHoldingTheFileNothingIsInstalled) {
  for (bool Volume : {false, true}) {
    SCOPED_TRACE(Volume ? "a volume without the file" : "no volume");
    MakeBoard("", false);
    if (Volume) Platform->Find<sim::FirmwareVolumes>()->AddVolume();
    PrepareDriver(PmfPStates);
    EXPECT_EQ(Load(), EFI_NOT_FOUND);
    EXPECT_TRUE(Acpi().Installed().empty());
    ExpectNoLeaksOrFaults();
  }
}

}  // namespace
}  // namespace coretune_test
