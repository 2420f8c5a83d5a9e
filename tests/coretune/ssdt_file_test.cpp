// Reading the processor SSDT file: the volume that holds it, malformed or
// incomplete section lists, and a later section replacing an earlier one.
#include "sim/platform/ffs.h"
#include "tests/coretune/acpi_fixture.h"

namespace coretune_test {
namespace {

// The driver looks the file up by this GUID. With a different value the built file would not be
// found, and the cases that expect EFI_NOT_FOUND would pass for the wrong reason.
constexpr EFI_GUID kSsdtFile = {0xC38FB0E2, 0x0C43, 0x49C9, {0xB5, 0x44, 0x9B, 0x17, 0xAA, 0x4D, 0xCB, 0xA3}};

// Wraps each element in a raw section of its own and keeps the order given, which is the order the
// driver reads them in. An empty list gives a file without sections.
Bytes SsdtFile(const std::vector<Bytes>& Sections) {
  std::vector<Bytes> Built;
  for (const Bytes& S : Sections) Built.push_back(sim::ffs::BuildSection(EFI_SECTION_RAW, S));
  return sim::ffs::BuildFile(kSsdtFile, EFI_FV_FILETYPE_FREEFORM, 0, sim::ffs::JoinSections(Built));
}

// Overwrites bytes 4 to 7, the Length field of an ACPI table header, in a copy of the table, so
// the caller's bytes stay as they were. The checksum is not redone, and T must hold at least 8
// bytes.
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
  // Each bad table differs from a good one in a single respect. The 20-byte piece states Length
  // 20, which agrees with its section, so only the 36-byte header size rules it out. Cpu0Ist cut
  // to 40 bytes passes the header checks, but the 4 bytes after the header are too few to hold the
  // scope the driver searches for.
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
      {"no ApTst with T-states and several threads",
       {CpuSsdt, Cpu0Ist, ApIst, Cpu0Cst, ApCst, CompiledTable("Cpu0Tst")},
       PmfPStates | PmfMultiThread | PmfTStates,
       EFI_NOT_FOUND},
      {"no sections at all", {}, PmfPStates, EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // With false the board comes without a firmware volume, so the one added below is the only
    // place the driver can find the file.
    MakeBoard("", false);
    Platform->Find<sim::FirmwareVolumes>()->AddVolume().AddFile(SsdtFile(C.Sections));
    PrepareDriver(C.Flags);
    EXPECT_EQ(Load(), C.Expected);
    EXPECT_TRUE(Acpi().Installed().empty());
    // A pointer left here after a failure would lead to a copy that has been released.
    for (unsigned I = 0; I < SsdtCount; ++I) EXPECT_EQ(gCoreTune.Ssdt[I], nullptr);
    // Tables kept on success live in reserved memory, so a reserved buffer still owned by the
    // driver after a failure is a copy that was not released.
    for (auto& [Address, B] : Platform->Core().LiveBuffers())
      EXPECT_FALSE(B.Owner == "CoreTuneDxe" && B.Type == EfiReservedMemoryType) << "copy left behind";
    ExpectNoLeaksOrFaults();
  }
}

// A section the volume cannot hand over ends the section list, as the last
// one does; the step fails, with that error, only when a table this boot needs
// was not read. The file as the build packages it: CpuSsdt, Cpu0Ist, Cpu0Cst,
// ApIst, ApCst, Cpu0Tst, ApTst, Zentrill, CtdpB (the default board uses neither
// of the last two).
TEST_F(AcpiTablesTest, AnUnreadableSectionFailsTheStepOnlyWhenThisBootNeedsIt) {
  // Several threads with C-states is the combination that needs ApIst, Cpu0Cst and ApCst, so
  // losing section 4 matters here. Cpu0Tst and ApTst matter only once PmfTStates is added.
  constexpr uint32_t Threads = PmfPStates | PmfC1 | PmfC3 | PmfMultiThread;
  struct Case {
    const char* Name;
    // Zero-based position in the packaged file: 0 is CpuSsdt, 4 is ApCst and 8 is CtdpB. The
    // sections after it go unread too, so failing 5 also loses 6, 7 and 8.
    uint64_t Section;
    EFI_STATUS Failure;
    uint32_t Flags;
    // JSON text added to the board's profile. It starts with a comma because it continues an
    // object that already has members.
    const char* Extra;
    EFI_STATUS Expected;
    std::vector<std::string> Installed;  // when the step succeeds
  } Cases[] = {
      {"CtdpB, unused", 8, EFI_DEVICE_ERROR, Threads | PmfTStates, "", EFI_SUCCESS,
       {"Cpu0Ist", "CpuSsdt", "Cpu0Tst", "ApTst"}},
      {"Zentrill, unused (CtdpB after it unread too)", 7, EFI_DEVICE_ERROR, Threads | PmfTStates, "", EFI_SUCCESS,
       {"Cpu0Ist", "CpuSsdt", "Cpu0Tst", "ApTst"}},
      // What the policy asks for may have been in the section that was lost.
      {"CtdpB on a board that installs it", 8, EFI_DEVICE_ERROR, Threads | PmfTStates,
       R"(, "policy": {"PmPowerLimitSettings": {"CtdpAcpiTable": 1}})", EFI_DEVICE_ERROR, {}},
      {"Zentrill on a board that installs it", 7, EFI_OUT_OF_RESOURCES, Threads,
       R"(, "policy": {"PmFunctionEnables": {"Flags": "0x81E3E03F"}})", EFI_OUT_OF_RESOURCES, {}},
      {"ApTst with one thread", 6, sim::EFI_VOLUME_CORRUPTED, PmfPStates | PmfC1 | PmfTStates, "", EFI_SUCCESS,
       {"Cpu0Ist", "Cpu0Cst", "CpuSsdt", "Cpu0Tst"}},
      {"Cpu0Tst without T-states", 5, EFI_OUT_OF_RESOURCES, Threads, "", EFI_SUCCESS, {"Cpu0Ist", "CpuSsdt"}},
      {"ApTst with T-states and several threads", 6, EFI_DEVICE_ERROR, Threads | PmfTStates, "", EFI_DEVICE_ERROR,
       {}},
      {"ApCst with several threads", 4, EFI_OUT_OF_RESOURCES, Threads, "", EFI_OUT_OF_RESOURCES, {}},
      {"the first section", 0, EFI_DEVICE_ERROR, PmfPStates, "", EFI_DEVICE_ERROR, {}},
      {"not found ends the file before Cpu0Tst", 5, EFI_NOT_FOUND, Threads | PmfTStates, "", EFI_NOT_FOUND, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard(C.Extra);
    // Must be set before Load(), which reads the sections. In the last case sections 0 to 4 are
    // read, 5 ends the list with EFI_NOT_FOUND, and Cpu0Tst is then missing although T-states need
    // it.
    Platform->Find<sim::FirmwareVolumes>()->Volume(0).SectionStatus[C.Section] = C.Failure;
    PrepareDriver(C.Flags);
    EXPECT_EQ(Load(), C.Expected);
    // The comparison includes the order: Cpu0Ist is installed before CpuSsdt, although CpuSsdt
    // comes first in the file.
    EXPECT_EQ(InstalledIds(), C.Installed);
    for (unsigned I = 0; I < SsdtCount; ++I) {
      // After a success the three tables loaded at run time may stay in memory, so their entries
      // are not checked. The other entries must be null, and after a failure all of them must be.
      if (EFI_ERROR(C.Expected) || (I != SsdtApIst && I != SsdtCpu0Cst && I != SsdtApCst)) {
        EXPECT_EQ(gCoreTune.Ssdt[I], nullptr) << "table " << I << " kept";
      }
    }
    ExpectNoLeaksOrFaults();
  }
}

TEST_F(AcpiTablesTest, ALaterSectionWithTheSameIdReplacesTheEarlierOne) {
  const Bytes CpuSsdt = CompiledTable("CpuSsdt");
  Bytes Cpu0Tst = CompiledTable("Cpu0Tst");
  Bytes Second = Cpu0Tst;
  // Byte 24 is the lowest byte of the OEM revision. The table id stays the same, which is what
  // makes this section a replacement for the earlier one.
  Second[24] ^= 0x01;  // OEM revision tells them apart
  MakeBoard("", false);
  Platform->Find<sim::FirmwareVolumes>()->AddVolume().AddFile(SsdtFile({CpuSsdt, Cpu0Tst, Second}));
  // T-states on one thread, without P-states, need only CpuSsdt and Cpu0Tst, so the three-section
  // file is enough for a successful load.
  PrepareDriver(PmfTStates);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const sim::AcpiTable* T = InstalledSsdt("Cpu0Tst");
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T->Bytes[24], Second[24]);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, WithoutAVolumeHoldingTheFileNothingIsInstalled) {
  // The lookup can fail in two ways, with no volume to search or with a volume that lacks the
  // file, and both must give the same status.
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
