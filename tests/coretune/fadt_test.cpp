// The FADT installed again with its C3 latency, and how the search for it
// through the ACPI-support protocol picks one.
#include "tests/coretune/acpi_fixture.h"

namespace coretune_test {
namespace {

TEST_F(AcpiTablesTest, FadtIsReinstalledWithC3LatencyOnlyWhenC3IsUsed) {
  for (bool C3 : {false, true}) {
    SCOPED_TRACE(C3 ? "C3 set" : "C3 clear");
    MakeBoard(R"(, "acpi": {"fadt": {"p_lvl3_lat": 1001}})");
    PrepareDriver(PmfC1 | (C3 ? uint32_t(PmfC3) : 0u));
    AsDriver([] { PatchFadt(); });
    auto Installed = Acpi().Installed();
    ASSERT_EQ(Installed.size(), 1u);
    EXPECT_EQ(Installed[0]->Signature(), "FACP");
    EXPECT_EQ(Get16(Installed[0]->Bytes.data() + 98), C3 ? 57 : 1001);
    EXPECT_EQ(Acpi().Current("FACP"), Installed[0]) << "the installed FADT replaces the platform's";
    ExpectNoLeaksOrFaults();
  }
}

TEST_F(AcpiTablesTest, FadtSearchUsesTheLastVersionThatFoundOneAndSkipsHandleZero) {
  struct Case {
    const char* Name;
    std::string Acpi;
    bool Installed;
  };
  const Case Cases[] = {
      {"ACPI 1.0b only", R"(, "acpi": {"fadt": {"versions": 2}})", true},
      {"ACPI 3.0 only", R"(, "acpi": {"fadt": {"versions": 8}})", true},
      {"no matching version", R"(, "acpi": {"fadt": {"versions": 16}})", false},
      {"handle zero", R"(, "acpi": {"fadt": {"handle": 0}})", false},
      {"no FADT", R"(, "acpi": {"fadt": null})", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard(C.Acpi);
    PrepareDriver(PmfC1 | PmfC3);
    AsDriver([] { PatchFadt(); });
    EXPECT_EQ(Acpi().Installed().size(), C.Installed ? 1u : 0u);
    ExpectNoLeaksOrFaults();
  }
}

// A core that refuses a second FADT: the ACPI-support protocol replaces the
// platform's behind its handle and publishes it; where that fails as well the
// driver reports the status and the platform's FADT stays.
TEST_F(AcpiTablesTest, RefusedFadtIsReplacedThroughTheSupportProtocol) {
  struct Case {
    const char* Name;
    bool Refuse;
    EFI_STATUS SetStatus;
    bool WithoutSet;
    EFI_STATUS Expected;
    uint8_t Route;
    uint16_t C3Latency;  // of the current FADT afterwards
  } Cases[] = {
      {"core takes it", false, 0, false, EFI_SUCCESS, FadtInstalled, 57},
      {"core refuses, support replaces", true, 0, false, EFI_SUCCESS, FadtReplacedBySupport, 57},
      {"both refuse", true, EFI_DEVICE_ERROR, false, EFI_DEVICE_ERROR, FadtRefused, 1001},
      {"core refuses, support cannot set", true, 0, true, EFI_UNSUPPORTED, FadtRefused, 1001},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard(std::string(R"(, "acpi": {"refuse_second_fadt": )") + (C.Refuse ? "true" : "false") +
              R"(, "fadt": {"p_lvl3_lat": 1001, "versions": 12, "handle": 5}})");
    Acpi().SetAcpiTableStatus = C.SetStatus;
    if (C.WithoutSet) {
      auto* Support = static_cast<EFI_ACPI_SUPPORT_PROTOCOL*>(Platform->Core().Find(EFI_ACPI_SUPPORT_PROTOCOL_GUID));
      Support->SetAcpiTable = nullptr;
      Support->PublishTables = nullptr;
    }
    PrepareDriver(PmfC1 | PmfC3);
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = PatchFadt(); });
    EXPECT_EQ(Status, C.Expected);
    EXPECT_EQ(gCoreTune.FadtStatus, C.Expected);
    EXPECT_EQ(gCoreTune.FadtRoute, C.Route);
    const sim::AcpiTable* Fadt = Acpi().Current("FACP");
    ASSERT_NE(Fadt, nullptr);
    EXPECT_EQ(Get16(Fadt->Bytes.data() + 98), C.C3Latency);
    EXPECT_TRUE(Fadt->ChecksumValid());
    if (C.Route == FadtReplacedBySupport) {
      EXPECT_EQ(Fadt->Handle, 5u) << "replaced behind the handle it had";
      EXPECT_EQ(Fadt->Versions, 12u) << "for the versions it served";
      EXPECT_EQ(Acpi().PublishCalls, 1u);
    }
    ExpectNoLeaksOrFaults();
  }
}

// The ACPI-support protocol replaces a table by removing it and adding the new
// one, and here every add fails: the FADT goes that way only after the refusal
// a core may give for a second FADT. Any other failure, or no ACPI table
// protocol at all, leaves the platform's FADT current and untouched.
TEST_F(AcpiTablesTest, ThePlatformFadtIsNeverLostToAFailingReplace) {
  struct Case {
    const char* Name;
    EFI_STATUS InstallFailure;  // 0: the core refuses a second FADT instead
    bool WithoutTableProtocol;
    EFI_STATUS Expected;
  } Cases[] = {
      {"out of resources", EFI_OUT_OF_RESOURCES, false, EFI_OUT_OF_RESOURCES},
      {"device error", EFI_DEVICE_ERROR, false, EFI_DEVICE_ERROR},
      {"invalid parameter", EFI_INVALID_PARAMETER, false, EFI_INVALID_PARAMETER},
      {"no ACPI table protocol", 0, true, EFI_UNSUPPORTED},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard(R"(, "acpi": {"remove_then_add": true, "add_status": "0x8000000000000009",
                            "fadt": {"p_lvl3_lat": 1001, "handle": 5}})");
    const std::vector<uint8_t> Platform = Acpi().Current("FACP")->Bytes;
    PrepareDriver(PmfC1 | PmfC3);
    if (C.InstallFailure != 0) {
      Acpi().FailInstallAt = 1;
      Acpi().FailInstallStatus = C.InstallFailure;
    }
    if (C.WithoutTableProtocol) gCoreTune.AcpiTable = nullptr;
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = PatchFadt(); });
    EXPECT_EQ(Status, C.Expected);
    EXPECT_EQ(gCoreTune.FadtRoute, FadtRefused);
    EXPECT_EQ(Acpi().SetCalls, 0u);
    const sim::AcpiTable* Fadt = Acpi().Current("FACP");
    ASSERT_NE(Fadt, nullptr) << "the platform's FADT is gone";
    EXPECT_EQ(Fadt->Origin, "platform");
    EXPECT_EQ(Fadt->Handle, 5u);
    EXPECT_EQ(Fadt->Bytes, Platform);
    ExpectNoLeaksOrFaults();
  }

  // The refusal itself still goes through the support protocol: removed, then
  // added under a new handle when the add works.
  MakeBoard(R"(, "acpi": {"refuse_second_fadt": true, "remove_then_add": true,
                          "fadt": {"p_lvl3_lat": 1001, "handle": 5}})");
  PrepareDriver(PmfC1 | PmfC3);
  AsDriver([] { PatchFadt(); });
  EXPECT_EQ(gCoreTune.FadtRoute, FadtReplacedBySupport);
  const sim::AcpiTable* Fadt = Acpi().Current("FACP");
  ASSERT_NE(Fadt, nullptr);
  EXPECT_EQ(Get16(Fadt->Bytes.data() + 98), 57);
  EXPECT_NE(Fadt->Handle, 5u);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, FindAcpiTableWithoutTheSupportProtocolIsUnsupported) {
  PrepareDriver(0);
  void* Table = reinterpret_cast<void*>(0x1234);
  UINTN Handle = 7;
  EXPECT_EQ(FindAcpiTable(FadtSignature, AcpiVersion20, &Table, &Handle), EFI_UNSUPPORTED);
  EXPECT_EQ(Table, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(Handle, 7u);
}

}  // namespace
}  // namespace coretune_test
