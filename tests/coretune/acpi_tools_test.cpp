// What the ACPI tools make of the installed tables: iasl disassembles them and
// acpiexec evaluates the patched objects, with the reserved copies loaded at
// run time.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <sstream>

#include "sim/board/chipset.h"
#include "tests/common/acpi_tools.h"
#include "tests/coretune/acpi_fixture.h"

namespace coretune_test {
namespace {

using acpitools::Acpiexec;
using acpitools::RunTool;

class AcpiToolsTest : public AcpiTablesTest {
 protected:
  void SetUp() override {
    Top = fs::temp_directory_path() / ("coretune-acpi-" + std::to_string(::getpid()));
    Dir = Top;
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Top); }

  fs::path Write(const std::string& Name, const Bytes& Data) {
    fs::path P = Dir / Name;
    std::ofstream(P, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    return P;
  }

  // A DSDT declaring the processors, with INIT storing the NVS fields the driver wrote
  // and Memory (address, bytes) in place, as the OS finds it at run time.
  fs::path TestDsdt(const std::vector<std::pair<uint32_t, Bytes>>& Memory = {}) {
    const PmNvsArea& N = *Nvs();
    char Init[512];
    std::snprintf(Init, sizeof(Init),
                  "\\_PR.PMFF = 0x%X\n\\_PR.C3MW = 0x%X\n\\_PR.C6MW = 0x%X\n\\_PR.C7MW = 0x%X\n\\_PR.CDMW = 0x%X\n"
                  "\\_PR.C3LT = %u\n\\_PR.C6LT = %u\n\\_PR.C7LT = %u\n\\_PR.CDLT = %u\n\\_PR.CDPW = %u\n"
                  "\\_PR.CDIO = 0x%X\n",
                  N.PmFeatureFlags, N.C3MwaitHint, N.C6MwaitHint, N.C7MwaitHint, N.DeepCMwaitHint, N.C3Latency,
                  N.C6Latency, N.C7Latency, N.DeepCLatency, N.DeepCPower, N.DeepCIoAddress);
    std::string Asl = "DefinitionBlock (\"\", \"DSDT\", 2, \"TEST\", \"TESTDSDT\", 1)\n{\n";
    for (const char* F : {"PMFF", "C3MW", "C6MW", "C7MW", "CDMW", "C3LT", "C6LT", "C7LT", "CDLT", "CDPW", "CDIO"})
      Asl += std::string("    External (\\_PR_.") + F + ", FieldUnitObj)\n";
    Asl += "    Scope (\\_PR)\n    {\n";
    for (int I = 0; I < 8; ++I)
      Asl += "        Processor (CPU" + std::to_string(I) + ", " + std::to_string(I) + ", 0, 0) {}\n";
    Asl += "    }\n";
    std::string Stores;
    for (size_t M = 0; M < Memory.size(); ++M) {
      std::string Name = "M" + std::to_string(M);
      char Region[128];
      std::snprintf(Region, sizeof(Region), "    OperationRegion (R%s, SystemMemory, 0x%X, 0x%zX)\n", Name.c_str(),
                    Memory[M].first, Memory[M].second.size());
      Asl += Region;
      Asl += "    Field (R" + Name + ", ByteAcc, NoLock, Preserve) { D" + Name + ", " +
             std::to_string(Memory[M].second.size() * 8) + " }\n";
      Stores += "D" + Name + " = Buffer () {";
      for (size_t I = 0; I < Memory[M].second.size(); ++I)
        Stores += (I ? ", " : " ") + std::to_string(Memory[M].second[I]);
      Stores += " }\n";
    }
    Asl += "    Method (INIT, 0)\n    {\n" + Stores + std::string(Init) + "    }\n}\n";
    std::ofstream(Dir / "dsdt.asl") << Asl;
    std::string Out = RunTool("iasl -p " + (Dir / "dsdt").string() + " " + (Dir / "dsdt.asl").string());
    EXPECT_TRUE(fs::exists(Dir / "dsdt.aml")) << Out;
    return Dir / "dsdt.aml";
  }

  // The integers acpiexec printed for one evaluation.
  static std::vector<uint64_t> Integers(const std::string& Log, const std::string& Path) {
    std::vector<uint64_t> Values;
    size_t At = Log.find("Evaluation of " + Path + " returned");
    EXPECT_NE(At, std::string::npos) << Log;
    if (At == std::string::npos) return Values;
    size_t End = Log.find("Evaluating", At);
    std::string Part = Log.substr(At, End == std::string::npos ? std::string::npos : End - At);
    for (size_t P = Part.find("[Integer] = "); P != std::string::npos; P = Part.find("[Integer] = ", P + 1))
      Values.push_back(std::stoull(Part.substr(P + 12, 16), nullptr, 16));
    return Values;
  }

  // Boots the whole driver on the default board (or Base), here with one thread so that
  // Cpu0Cst is installed rather than loaded at run time.
  void BootDriver(const std::string& Extra, const std::string& Base = "desktop-306c3") {
    MakeBoard(Extra, true, Base);
    ASSERT_EQ(Platform->LoadAndStartDriver(CoreTuneDxeImage), EFI_SUCCESS);
    ASSERT_NE(gCoreTune.NvsProtocol, nullptr);
    NvsRecord.Area = gCoreTune.NvsProtocol->Area;
  }

  // The output of each evaluation of Path, in order.
  static std::vector<std::string> Evaluations(const std::string& Log, const std::string& Path) {
    std::vector<std::string> Parts;
    const std::string Head = "Evaluation of " + Path + " returned";
    for (size_t At = Log.find(Head); At != std::string::npos; At = Log.find(Head, At + 1)) {
      size_t End = Log.find("Evaluating", At);
      Parts.push_back(Log.substr(At, End == std::string::npos ? std::string::npos : End - At));
    }
    return Parts;
  }

  // The Register() descriptors in one _CST as {address space, bit width, bit offset, address}.
  static std::vector<std::array<uint64_t, 4>> CstRegisters(const std::string& Evaluation) {
    std::vector<std::array<uint64_t, 4>> Registers;
    for (size_t P = Evaluation.find("0000: 82 0C 00 "); P != std::string::npos;
         P = Evaluation.find("0000: 82 0C 00 ", P + 1)) {
      uint8_t B[16];
      for (int I = 0; I < 16; ++I) B[I] = uint8_t(std::stoul(Evaluation.substr(P + 6 + 3 * I, 2), nullptr, 16));
      uint64_t Address = 0;
      for (int I = 14; I >= 7; --I) Address = Address << 8 | B[I];
      Registers.push_back({B[3], B[4], B[5], Address});
    }
    return Registers;
  }

  // The first DWord of the buffer an _OSC returned: its status bits.
  static uint64_t OscStatus(const std::string& Evaluation) {
    size_t P = Evaluation.find("0000: ");
    return P == std::string::npos ? ~0ull : std::stoul(Evaluation.substr(P + 6, 2), nullptr, 16);
  }

  // The run-time copies of ApIst, Cpu0Cst and ApCst as (address, bytes), where CpuSsdt's
  // package says they lie.
  std::vector<std::pair<uint32_t, Bytes>> ReservedCopies() {
    std::vector<std::pair<uint32_t, Bytes>> Copies;
    const sim::AcpiTable* Ssdt = InstalledSsdt("CpuSsdt");
    EXPECT_NE(Ssdt, nullptr);
    if (Ssdt == nullptr) return Copies;
    size_t Package = Find(Ssdt->Bytes, "\x08SSDT");
    for (unsigned E = 1; E < 4; ++E) {
      uint32_t Address = Get32(Ssdt->Bytes.data() + Package + 20 + 20 * E);
      uint32_t Size = Get32(Ssdt->Bytes.data() + Package + 25 + 20 * E);
      auto* At = reinterpret_cast<const uint8_t*>(uintptr_t(Address));
      Copies.push_back({Address, Bytes(At, At + Size)});
    }
    return Copies;
  }

  fs::path Top;  // holds Dir, which a test may point at a subdirectory of its own
  fs::path Dir;
};

TEST_F(AcpiToolsTest, PatchedTablesDisassembleWithoutErrors) {
  BootDriver("");
  for (const char* Id : {"Cpu0Ist", "CpuSsdt"}) {
    SCOPED_TRACE(Id);
    const sim::AcpiTable* T = InstalledSsdt(Id);
    ASSERT_NE(T, nullptr);
    fs::path File = Write(std::string(Id) + ".aml", T->Bytes);
    std::string Out = RunTool("cd " + Dir.string() + " && iasl -d " + File.string());
    EXPECT_NE(Out.find("Disassembly completed"), std::string::npos) << Out;
    for (const char* Bad : {"\nError", "ACPI Error", "ACPI Warning", "AE_"})
      EXPECT_EQ(Out.find(Bad), std::string::npos) << Out;
  }
}

// A _CST reads about ten NVS fields; none of those reads may wait for the global lock.
TEST_F(AcpiToolsTest, NvsFieldsAreReadWithoutTheGlobalLock) {
  BootDriver("");
  const sim::AcpiTable* T = InstalledSsdt("CpuSsdt");
  ASSERT_NE(T, nullptr);
  fs::path File = Write("CpuSsdt.aml", T->Bytes);
  std::string Out = RunTool("cd " + Dir.string() + " && iasl -d " + File.string());
  std::ifstream In(Dir / "CpuSsdt.dsl");
  std::string Dsl((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_NE(Dsl.find("Field (PNVS,"), std::string::npos) << Out;
  for (size_t P = Dsl.find("Field (PNVS,"); P != std::string::npos; P = Dsl.find("Field (PNVS,", P + 1))
    EXPECT_EQ(Dsl.substr(P, Dsl.find(')', P) - P + 1), "Field (PNVS, AnyAcc, NoLock, Preserve)");
}

TEST_F(AcpiToolsTest, AcpiexecEvaluatesTheDriversPStatesAndCStates) {
  BootDriver(R"(, "cpu": {"threads": 1, "msrs": {"0x35": "0x10001"}})");
  ASSERT_EQ(gCoreTune.PStateCount, 16);
  // The platform's FADT: without _PDC the deeper C-states are the ports it leads to.
  std::vector<std::string> Files = {TestDsdt().string(), Write("FACP.aml", Acpi().Current("FACP")->Bytes).string()};
  for (const char* Id : {"CpuSsdt", "Cpu0Ist", "Cpu0Cst"}) {
    const sim::AcpiTable* T = InstalledSsdt(Id);
    ASSERT_NE(T, nullptr) << Id;
    Files.push_back(Write(std::string(Id) + ".aml", T->Bytes).string());
  }
  std::string Log = Acpiexec("execute \\INIT; evaluate \\_PR.CPU0._PSS; evaluate \\_PR.CPU0._CST", Files, Dir);

  std::vector<uint64_t> Pss = Integers(Log, "\\_PR.CPU0._PSS");
  ASSERT_EQ(Pss.size(), 6u * gCoreTune.PStateCount) << Log;
  uint64_t Lfm = 8;  // the default board's lowest frequency mode
  bool Turbo = (Nvs()->PmFeatureFlags & PmfTurbo) != 0;
  for (unsigned I = 0; I < gCoreTune.PStateCount; ++I) {
    SCOPED_TRACE("entry " + std::to_string(I));
    const PStateEntry& E = gCoreTune.PStates.Entries[I];
    uint64_t Frequency = Turbo && I == 0 ? gCoreTune.PStates.Entries[1].Ratio * 100 + 1 : E.Ratio * 100;
    std::vector<uint64_t> Expected = {
        Frequency, E.Power, 10, 10, uint64_t(E.Ratio) << 8, std::max<uint64_t>(E.Ratio, Lfm) << 8};
    EXPECT_EQ(std::vector<uint64_t>(Pss.begin() + 6 * I, Pss.begin() + 6 * I + 6), Expected);
  }

  // _CST: count, then per state the register's resource buffer (not an integer), type, latency, power.
  std::vector<uint64_t> Cst = Integers(Log, "\\_PR.CPU0._CST");
  ASSERT_FALSE(Cst.empty()) << Log;
  const PmNvsArea& N = *Nvs();
  std::vector<uint64_t> Expected;
  auto State = [&](uint64_t Type, uint64_t Latency, uint64_t Power) {
    Expected.insert(Expected.end(), {Type, Latency, Power});
  };
  uint32_t F = N.PmFeatureFlags;
  if (F & PmfC1) State(1, 1, 1000);
  if (F & PmfC3) State(2, N.C3Latency, 500);
  if (F & PmfC6) State(3, N.C6Latency, 350);
  if (F & (PmfC7 | PmfC7Sub2)) State(3, N.C7Latency, 200);
  if (F & (PmfC8 | PmfC9 | PmfC10)) State(3, N.DeepCLatency, N.DeepCPower);
  Expected.insert(Expected.begin(), Expected.size() / 3);
  EXPECT_EQ(Cst, Expected) << Log;
  EXPECT_EQ(Log.find("AE_"), Log.find("AE_OK")) << "an ACPICA exception during evaluation:\n" << Log;
}

TEST_F(AcpiToolsTest, SeveralThreadsLoadTheReservedCopiesAtRunTimeAndDeferToCpu0) {
  BootDriver("");
  ASSERT_TRUE(Nvs()->PmFeatureFlags & PmfMultiThread);
  ASSERT_TRUE(Nvs()->PmFeatureFlags & PmfCStateMask);
  std::vector<std::string> Files = {TestDsdt(ReservedCopies()).string()};
  for (const char* Id : {"CpuSsdt", "Cpu0Ist"})
    Files.push_back(Write(std::string(Id) + ".aml", InstalledSsdt(Id)->Bytes).string());
  // What an OS does first with each processor: report its capabilities through _PDC.
  std::string Log = Acpiexec(
      "execute \\INIT; evaluate \\_PR.CPU0._PDC (01 00 00 00 01 00 00 00 3A 03 00 00); "
      "evaluate \\_PR.CPU0._PSS; evaluate \\_PR.CPU3._PSS; evaluate \\_PR.CPU0._CST; evaluate \\_PR.CPU3._CST; "
      "evaluate \\_PR.CPU7._PPC",
      Files, Dir);

  for (const char* Id : {"ApIst", "Cpu0Cst", "ApCst"})
    EXPECT_NE(Log.find(std::string("CORETN ") + Id), std::string::npos) << Id << " not loaded:\n" << Log;
  std::vector<uint64_t> Pss0 = Integers(Log, "\\_PR.CPU0._PSS"), Pss3 = Integers(Log, "\\_PR.CPU3._PSS");
  EXPECT_EQ(Pss0.size(), 6u * gCoreTune.PStateCount);
  EXPECT_EQ(Pss3, Pss0);
  std::vector<uint64_t> Cst0 = Integers(Log, "\\_PR.CPU0._CST"), Cst3 = Integers(Log, "\\_PR.CPU3._CST");
  EXPECT_FALSE(Cst0.empty());
  EXPECT_EQ(Cst3, Cst0);
  EXPECT_EQ(Integers(Log, "\\_PR.CPU7._PPC"), std::vector<uint64_t>{Nvs()->PStateLimitIndex});
}

// The FADT names the board's PM1a, PM2, PM timer and GPE0 blocks where the LPC bridge decodes
// its ACPI I/O space, so iasl finds every block it requires; without that space it names none.
TEST_F(AcpiToolsTest, PlatformFadtNamesTheBlocksOfTheBoardsAcpiIoSpace) {
  struct Case {
    const char* Base;
    uint32_t Pm1a;
  };
  for (const Case& C : {Case{"0x401", 0x400}, Case{"0x1801", 0x1800}}) {
    SCOPED_TRACE(C.Base);
    MakeBoard(std::string(R"(, "pci": {"0:31.0": {"0x40": ")") + C.Base + R"("}})");
    const sim::AcpiTable* Fadt = Acpi().Current("FACP");
    ASSERT_NE(Fadt, nullptr);
    const uint8_t* F = Fadt->Bytes.data();
    EXPECT_EQ(Get32(F + 56), C.Pm1a);         // PM1a_EVT_BLK
    EXPECT_EQ(Get32(F + 64), C.Pm1a + 4);     // PM1a_CNT_BLK
    EXPECT_EQ(Get32(F + 72), C.Pm1a + 0x50);  // PM2_CNT_BLK
    EXPECT_EQ(Get32(F + 76), C.Pm1a + 8);     // PM_TMR_BLK
    EXPECT_EQ(Get32(F + 80), C.Pm1a + 0x80);  // GPE0_BLK
    EXPECT_EQ(Get32(F + 88), 0x04010204u) << "PM1 event, PM1 control, PM2 control, PM timer lengths";
    EXPECT_EQ(F[92], 0x20);
    EXPECT_EQ(Get32(F + 172 + 4), C.Pm1a + 4) << "X_PM1a_CNT_BLK";
    EXPECT_TRUE(Fadt->ChecksumValid());
    fs::path File = Write("facp.aml", Fadt->Bytes);
    std::string Out = RunTool("cd " + Dir.string() + " && iasl -d " + File.string());
    EXPECT_TRUE(fs::exists(Dir / "facp.dsl")) << Out;
    for (const char* Bad : {"Required FADT field", "Warning", "Error"}) EXPECT_EQ(Out.find(Bad), std::string::npos) << Out;
  }
  MakeBoard(R"(, "pci": {"0:31.0": {"0x40": "0x0"}})");
  const uint8_t* F = Acpi().Current("FACP")->Bytes.data();
  for (size_t Offset = 56; Offset < 96; ++Offset) EXPECT_EQ(F[Offset], 0) << "FADT offset " << Offset;
}

// Every built-in board: acpiexec loads the tables of the boot (as --acpi-out writes them)
// against the platform's own namespace, and CPU0's P-states evaluate where they are installed.
TEST_F(AcpiToolsTest, InstalledTablesLoadAgainstThePlatformsNamespaceOnEveryBoard) {
  // The boards' acpiexec runs overlap: each spends most of its time waiting.
  struct Run {
    const char* Board;
    bool PStates;
    unsigned Aml;
    std::future<std::string> Log;
  };
  std::vector<Run> Runs;
  for (const char* Board : {"desktop-306c3", "desktop-40661", "desktop-40671", "mobile-40651", "ultrabook-306d4",
                            "qemu-tcg-306c3"}) {
    SCOPED_TRACE(Board);
    Platform = simtest::MakePlatform(std::string(R"({"name": "acpi-test", "extends": ")") + Board + "\"}");
    ASSERT_EQ(Platform->LoadAndStartDriver(CoreTuneDxeImage), EFI_SUCCESS);
    bool PStates = InstalledSsdt("Cpu0Ist") != nullptr;
    std::string Commands = "evaluate \\_PR.CPU7";
    if (PStates) Commands += "; evaluate \\_PR.CPU0._PPC; evaluate \\_PR.CPU0._PSS";
    unsigned Aml = 0;
    fs::create_directories(Dir / Board);
    std::vector<std::string> Tables;
    for (const sim::AcpiTable& T : Acpi().Tables()) {
      if (T.Replaced) continue;
      std::string Name = T.Signature() + (T.Signature() == "SSDT" ? "-" + T.OemTableId() : "") + ".aml";
      Tables.push_back(Write(std::string(Board) + "/" + Name, T.Bytes).string());
      Aml += T.Signature() == "DSDT" || T.Signature() == "SSDT";
    }
    Platform->FinishBoot();
    Runs.push_back({Board, PStates, Aml, std::async(std::launch::async, Acpiexec, Commands, Tables, Dir / Board)});
  }
  for (Run& R : Runs) {
    SCOPED_TRACE(R.Board);
    const bool PStates = R.PStates;
    const unsigned Aml = R.Aml;
    std::string Log = R.Log.get();
    EXPECT_NE(Log.find(std::to_string(Aml) + " ACPI AML tables successfully acquired and loaded"), std::string::npos)
        << Log;
    EXPECT_NE(Log.find("Evaluation of \\_PR.CPU7 returned"), std::string::npos) << Log;
    if (PStates) {
      EXPECT_NE(Log.find("Evaluation of \\_PR.CPU0._PSS returned"), std::string::npos) << Log;
    }
    for (const char* Bad : {"ACPI Error", "ACPI Warning", "ACPI Exception", "Unexpected"})
      EXPECT_EQ(Log.find(Bad), std::string::npos) << Log;
    EXPECT_EQ(Log.find("AE_"), Log.find("AE_OK")) << Log;
  }
}

// _CST as the OS reads it after declaring its capabilities: states beyond C1 through MWAIT only
// for an OS that declared the native instruction for them (bit 9), C1 through MWAIT only with
// bit 8; otherwise C1 is a halt and the deeper states are reads of the ports the driver
// redirects to MWAIT (ACPI base + 0x14 on: C3, C6, C7, then C10 five ports after C3).
// An _OSC of a revision it does not know gets the status bit for that and changes nothing.
TEST_F(AcpiToolsTest, CstEntersTheStatesTheWayTheOsDeclaredItCan) {
  BootDriver(R"(, "cpu": {"threads": 1, "msrs": {"0x35": "0x10001"}})", "mobile-40651");
  const PmNvsArea& N = *Nvs();
  ASSERT_EQ(N.PmFeatureFlags & (PmfC1 | PmfC3 | PmfC6 | PmfC7Sub2 | PmfC10 | PmfMultiThread),
            uint32_t(PmfC1 | PmfC3 | PmfC6 | PmfC7Sub2 | PmfC10));
  std::vector<std::string> Files = {TestDsdt().string(), Write("FACP.aml", Acpi().Current("FACP")->Bytes).string()};
  for (const char* Id : {"CpuSsdt", "Cpu0Ist", "Cpu0Cst"}) {
    ASSERT_NE(InstalledSsdt(Id), nullptr) << Id;
    Files.push_back(Write(std::string(Id) + ".aml", InstalledSsdt(Id)->Bytes).string());
  }
  const std::string Osc = "evaluate \\_PR.CPU0._OSC (16 A6 77 40 0C 29 BE 47 9E BD D8 70 58 71 39 53) ";
  const std::string Cst = "; evaluate \\_PR.CPU0._CST; ";
  std::string Log = Acpiexec("execute \\INIT; " +                              //
                                 Osc + "1 2 (00 00 00 00 3A 03 00 00)" + Cst +  // bits 8 and 9
                                 Osc + "2 2 (00 00 00 00 3A 00 00 00)" + Cst +  // unknown revision
                                 Osc + "1 2 (00 00 00 00 3A 00 00 00)" + Cst +  // neither
                                 "evaluate \\_PR.CPU0._PDC (01 00 00 00 01 00 00 00 3A 01 00 00)" + Cst,
                             Files, Dir);

  using Register = std::array<uint64_t, 4>;
  const uint64_t Ffh = 0x7F, Io = 1;
  const Register Halt{Ffh, 0, 0, 0};
  auto Mwait = [&](uint64_t Hint) { return Register{Ffh, 1, 2, Hint}; };
  auto Port = [&](uint64_t Address) { return Register{Io, 8, 0, Address}; };
  const uint64_t Redirected = Platform->TheBoard().TheChipset().AcpiIoBase() + 0x14u;
  const std::vector<Register> Native = {Mwait(0), Mwait(N.C3MwaitHint), Mwait(N.C6MwaitHint), Mwait(N.C7MwaitHint),
                                        Mwait(N.DeepCMwaitHint)};
  const std::vector<Register> Ports = {Halt, Port(Redirected), Port(Redirected + 1), Port(Redirected + 2),
                                       Port(Redirected + 5)};
  std::vector<Register> C1Only = Ports;
  C1Only[0] = Mwait(0);

  std::vector<std::string> Oscs = Evaluations(Log, "\\_PR.CPU0._OSC"), Csts = Evaluations(Log, "\\_PR.CPU0._CST");
  ASSERT_EQ(Oscs.size(), 3u) << Log;
  ASSERT_EQ(Csts.size(), 4u) << Log;
  EXPECT_EQ(OscStatus(Oscs[0]), 0u);
  EXPECT_EQ(OscStatus(Oscs[1]), 0x08u) << "unrecognised revision";
  EXPECT_EQ(OscStatus(Oscs[2]), 0u);
  EXPECT_EQ(CstRegisters(Csts[0]), Native) << Csts[0];
  EXPECT_EQ(CstRegisters(Csts[1]), Native) << "an _OSC of another revision changed the capabilities\n" << Csts[1];
  EXPECT_EQ(CstRegisters(Csts[2]), Ports) << Csts[2];
  EXPECT_EQ(CstRegisters(Csts[3]), C1Only) << Csts[3];
  EXPECT_EQ(Log.find("AE_"), Log.find("AE_OK")) << Log;
  EXPECT_EQ(Log.find("ACPI Warning"), std::string::npos) << Log;
}

// Without the OS's native instruction, every state beyond C1 reads its own port of the range
// the driver programs into MSR 0xE4: C3 at the capture base ((ACPI base AND 0xFFFC) + 0x14, in
// 16 bits), C6, C7, C8, C9 and C10 at the five ports after it, for any base. A FADT without a
// PM1a block gives no base: only the states that need no port are offered then. C1 comes first
// in every _CST, also on a processor that reports no C1 sub-state.
TEST_F(AcpiToolsTest, CstPortsFollowTheCaptureBaseAndC1ComesFirst) {
  enum State { C3, C6, C7, Deep };
  struct Row {
    const char* Name;
    const char* AcpiBase;  // PCI 0:31.0 register 0x40
    const char* Leaf5Edx;  // MWAIT sub-states of C0 to C7 (the ACPI names C1 to C10)
    bool FadtWithoutPm1a;
    uint32_t Flags;  // the C-states the boot reports
    uint16_t CaptureBase;
    std::vector<std::pair<State, uint16_t>> Ports;  // the states beyond C1 and their ports
  };
  const char* Every = "0x11142120";
  const uint32_t C1To10 = PmfC1 | PmfC3 | PmfC6 | PmfC7 | PmfC7Sub2 | PmfC8 | PmfC9 | PmfC10;
  const Row Rows[] = {
      {"base 0x400", "0x401", Every, false, C1To10, 0x414, {{C3, 0x414}, {C6, 0x415}, {C7, 0x416}, {Deep, 0x419}}},
      {"base 0x404", "0x405", Every, false, C1To10, 0x418, {{C3, 0x418}, {C6, 0x419}, {C7, 0x41A}, {Deep, 0x41D}}},
      {"base 0x1800", "0x1801", Every, false, C1To10, 0x1814,
       {{C3, 0x1814}, {C6, 0x1815}, {C7, 0x1816}, {Deep, 0x1819}}},
      {"base 0xFFF0, capture base wrapped", "0xFFF1", Every, false, C1To10, 0x0004,
       {{C3, 0x0004}, {C6, 0x0005}, {C7, 0x0006}, {Deep, 0x0009}}},
      {"deepest C9", "0x401", "0x01142120", false, C1To10 & ~PmfC10, 0x414,
       {{C3, 0x414}, {C6, 0x415}, {C7, 0x416}, {Deep, 0x418}}},
      {"deepest C8", "0x401", "0x00142120", false, C1To10 & ~(PmfC9 | PmfC10), 0x414,
       {{C3, 0x414}, {C6, 0x415}, {C7, 0x416}, {Deep, 0x417}}},
      {"FADT without PM1a", "0x401", Every, true, C1To10, 0x414, {{C3, 0}, {C6, 0}, {C7, 0}, {Deep, 0}}},
      {"C6 without C1", "0x401", "0x00001000", false, PmfC6, 0x414, {{C6, 0x415}}},
      {"C6, C7 and C10 without C1 and C3", "0x401", "0x10011000", false, PmfC6 | PmfC7 | PmfC10, 0x414,
       {{C6, 0x415}, {C7, 0x416}, {Deep, 0x419}}},
  };
  using Register = std::array<uint64_t, 4>;
  const uint64_t Ffh = 0x7F, Io = 1;
  auto Mwait = [&](uint64_t Hint) { return Register{Ffh, 1, 2, Hint}; };
  auto Port = [&](uint64_t Address) { return Register{Io, 8, 0, Address}; };
  const Register Halt{Ffh, 0, 0, 0};
  const std::string Pdc = "evaluate \\_PR.CPU0._PDC (01 00 00 00 01 00 00 00 ";
  const std::string Cst = "; evaluate \\_PR.CPU0._CST; ";
  // Capabilities 0 (as before any call), bit 8 alone, bits 8 and 9.
  const std::string Commands = "execute \\INIT" + Cst + Pdc + "3A 01 00 00)" + Cst + Pdc + "3A 03 00 00)" + Cst;

  // Each row boots a board; the acpiexec runs overlap.
  struct Run {
    const Row* R;
    std::vector<Register> Ports, C1Mwait, Native;  // the expected _CST registers, by capabilities
    std::vector<uint64_t> Types;
    std::future<std::string> Log;
  };
  std::vector<Run> Runs;
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Dir = Top / ("row" + std::to_string(Runs.size()));
    fs::create_directories(Dir);
    BootDriver(std::string(R"(, "cpu": {"threads": 1, "msrs": {"0x35": "0x10001"}, "cpuid": {"0x5": ["0x40", "0x40", "0x3", ")") +
                   R.Leaf5Edx + R"("]}}, "pci": {"0:31.0": {"0x40": ")" + R.AcpiBase + "\"}}",
               "mobile-40651");
    const PmNvsArea& N = *Nvs();
    ASSERT_EQ(N.PmFeatureFlags & (C1To10 | PmfMultiThread), R.Flags);
    const uint64_t Capture = Platform->TheBoard().PeekMsr(0, MSR_PMG_IO_CAPTURE_BASE);
    ASSERT_EQ(GetField(Capture, IO_CAPTURE_BASE), R.CaptureBase) << "what the driver programmed";

    Run Expect{&R, {Halt}, {Mwait(0)}, {Mwait(0)}, {1}, {}};
    for (auto [S, Address] : R.Ports) {
      const uint8_t Hint[] = {N.C3MwaitHint, N.C6MwaitHint, N.C7MwaitHint, N.DeepCMwaitHint};
      Expect.Native.push_back(Mwait(Hint[S]));
      Expect.Types.push_back(S == C3 ? 2 : 3);
      if (R.FadtWithoutPm1a) continue;
      EXPECT_LE(uint16_t(Address - R.CaptureBase), GetField(Capture, IO_CAPTURE_RANGE))
          << "port 0x" << std::hex << Address << " outside the range the driver redirects";
      Expect.Ports.push_back(Port(Address));
      Expect.C1Mwait.push_back(Port(Address));
    }

    Bytes Fadt = Acpi().Current("FACP")->Bytes;
    if (R.FadtWithoutPm1a) {
      const size_t Pm1aEvent = 56, Pm1EventLength = 88, ExtendedPm1aEvent = 148;
      ASSERT_GT(Fadt.size(), Pm1EventLength);
      for (size_t I = 0; I < 4; ++I) Fadt[Pm1aEvent + I] = 0;
      Fadt[Pm1EventLength] = 0;
      for (size_t I = ExtendedPm1aEvent; I < ExtendedPm1aEvent + 12 && I < Fadt.size(); ++I) Fadt[I] = 0;
      Fadt[9] = 0;
      uint8_t Sum = 0;
      for (uint8_t B : Fadt) Sum = uint8_t(Sum + B);
      Fadt[9] = uint8_t(-Sum);
    }
    std::vector<std::string> Files = {TestDsdt().string(), Write("FACP.aml", Fadt).string()};
    for (const char* Id : {"CpuSsdt", "Cpu0Ist", "Cpu0Cst"}) {
      ASSERT_NE(InstalledSsdt(Id), nullptr) << Id;
      Files.push_back(Write(std::string(Id) + ".aml", InstalledSsdt(Id)->Bytes).string());
    }
    Platform->FinishBoot();
    Expect.Log = std::async(std::launch::async, Acpiexec, Commands, Files, Dir);
    Runs.push_back(std::move(Expect));
  }

  for (Run& Got : Runs) {
    SCOPED_TRACE(Got.R->Name);
    std::string Log = Got.Log.get();
    std::vector<std::string> Csts = Evaluations(Log, "\\_PR.CPU0._CST");
    ASSERT_EQ(Csts.size(), 3u) << Log;
    EXPECT_EQ(CstRegisters(Csts[0]), Got.Ports) << "no capabilities\n" << Csts[0];
    EXPECT_EQ(CstRegisters(Csts[1]), Got.C1Mwait) << "bit 8\n" << Csts[1];
    EXPECT_EQ(CstRegisters(Csts[2]), Got.Native) << "bits 8 and 9\n" << Csts[2];
    std::vector<uint64_t> Values = Integers(Csts[2], "\\_PR.CPU0._CST"), Types;
    for (size_t I = 1; I < Values.size(); I += 3) Types.push_back(Values[I]);
    EXPECT_EQ(Types, Got.Types) << Csts[2];
    // acpiexec cannot enable its fixed events without a PM1a block; the evaluations must still be clean.
    std::string Checked = Got.R->FadtWithoutPm1a ? Log.substr(std::min(Log.find("- execute \\INIT"), Log.size())) : Log;
    EXPECT_EQ(Checked.find("AE_"), Checked.find("AE_OK")) << Log;
    for (const char* Bad : {"ACPI Error", "ACPI Exception"}) EXPECT_EQ(Checked.find(Bad), std::string::npos) << Log;
  }
}

// _PDC and _OSC keep the capabilities of the last call they take. A call they do not take, as the
// OS's first call or after a good one, raises no error and leaves the capabilities and the loaded
// tables as they were; a good call after it is taken as usual.
TEST_F(AcpiToolsTest, RefusedPdcOrOscChangesNothing) {
  BootDriver("");  // several threads: the first call taken loads the reserved copies
  ASSERT_TRUE(Nvs()->PmFeatureFlags & PmfMultiThread);
  std::vector<std::string> Files = {TestDsdt(ReservedCopies()).string()};
  for (const char* Id : {"CpuSsdt", "Cpu0Ist"})
    Files.push_back(Write(std::string(Id) + ".aml", InstalledSsdt(Id)->Bytes).string());
  Platform->FinishBoot();

  const std::string Pdc = "evaluate \\_PR.CPU0._PDC ";
  const std::string Osc = "evaluate \\_PR.CPU0._OSC (16 A6 77 40 0C 29 BE 47 9E BD D8 70 58 71 39 53) ";
  const std::string NativeOsc = Osc + "1 2 (00 00 00 00 3A 03 00 00)";  // bits 8 and 9
  struct Refusal {
    const char* Name;
    std::string Call;
    int OscStatus;  // the status DWord it returns (an _OSC)
  };
  const Refusal Refusals[] = {
      {"_PDC of another revision", Pdc + "(02 00 00 00 01 00 00 00 3A 00 00 00)", -1},
      {"_PDC shorter than its header", Pdc + "(01 00 00 00)", -1},
      {"_PDC without the capability DWord its count names", Pdc + "(01 00 00 00 01 00 00 00)", -1},
      {"_PDC shorter than its count", Pdc + "(01 00 00 00 02 00 00 00 3A 00 00 00)", -1},
      {"_PDC of an integer", Pdc + "5", -1},
      {"_OSC of another UUID", "evaluate \\_PR.CPU0._OSC (16 A6 77 40 0C 29 BE 47 9E BD D8 70 58 71 39 54) 1 2 "
                               "(00 00 00 00 3A 00 00 00)", 0x04},
      {"_OSC of another revision", Osc + "2 2 (00 00 00 00 3A 00 00 00)", 0x08},
      {"_OSC query", Osc + "1 2 (01 00 00 00 3A 00 00 00)", 0x01},
      {"_OSC shorter than its count", Osc + "1 3 (00 00 00 00 3A 00 00 00)", 0x02},
  };
  const std::string State = "; evaluate \\_PR.PDCV; evaluate \\_PR.TLDS; ";
  std::vector<std::future<std::string>> Logs;
  for (const Refusal& R : Refusals) {
    Dir = Top / ("refusal" + std::to_string(Logs.size()));
    fs::create_directories(Dir);
    // Refused first, then a good call, then refused again.
    std::string Commands = "execute \\INIT; " + R.Call + State + NativeOsc + State + R.Call + State +
                           "evaluate \\_PR.CPU0._CST";
    Logs.push_back(std::async(std::launch::async, Acpiexec, Commands, Files, Dir));
  }

  for (size_t I = 0; I < Logs.size(); ++I) {
    const Refusal& R = Refusals[I];
    SCOPED_TRACE(R.Name);
    std::string Log = Logs[I].get();
    std::vector<uint64_t> Capabilities, Loaded;
    for (const std::string& E : Evaluations(Log, "\\_PR.PDCV")) {
      std::vector<uint64_t> V = Integers(E, "\\_PR.PDCV");
      Capabilities.push_back(V.empty() ? ~0ull : V[0]);
    }
    for (const std::string& E : Evaluations(Log, "\\_PR.TLDS")) {
      std::vector<uint64_t> V = Integers(E, "\\_PR.TLDS");
      Loaded.push_back(V.empty() ? ~0ull : V[0]);
    }
    EXPECT_EQ(Capabilities, (std::vector<uint64_t>{0, 0x33A, 0x33A})) << Log;
    EXPECT_EQ(Loaded, (std::vector<uint64_t>{0, 7, 7})) << "ApIst, Cpu0Cst and ApCst\n" << Log;
    std::vector<uint64_t> Statuses;
    for (const std::string& E : Evaluations(Log, "\\_PR.CPU0._OSC")) Statuses.push_back(OscStatus(E));
    std::vector<uint64_t> Expected = {0};
    if (R.OscStatus >= 0) Expected = {uint64_t(R.OscStatus), 0, uint64_t(R.OscStatus)};
    EXPECT_EQ(Statuses, Expected) << Log;
    std::vector<std::string> Csts = Evaluations(Log, "\\_PR.CPU0._CST");
    ASSERT_EQ(Csts.size(), 1u) << Log;
    std::vector<std::array<uint64_t, 4>> Registers = CstRegisters(Csts[0]);
    ASSERT_FALSE(Registers.empty()) << Csts[0];
    for (const auto& Register : Registers)  // functional fixed hardware, native C-state instruction
      EXPECT_EQ(std::vector<uint64_t>(Register.begin(), Register.begin() + 3), (std::vector<uint64_t>{0x7F, 1, 2}))
          << "every state through MWAIT\n" << Csts[0];
    EXPECT_EQ(Log.find("AE_"), Log.find("AE_OK")) << Log;
    for (const char* Bad : {"ACPI Error", "ACPI Exception"}) EXPECT_EQ(Log.find(Bad), std::string::npos) << Log;
  }
}

// A load that stops after some tables are installed (a reserved copy that cannot be allocated
// after Cpu0Ist is in, or CpuSsdt refused by the core): the methods of the tables that did get in
// must not reach for the NVS fields CpuSsdt would have brought.
TEST_F(AcpiToolsTest, TablesInstalledWithoutCpuSsdtEvaluateWithoutMissingNames) {
  struct Case {
    const char* Name;
    uint32_t Flags;
    bool FailCopy;
    std::vector<std::string> Installed;
    std::string Evaluate;
  };
  const uint32_t Common = PmfPStates | PmfC1 | PmfC3 | PmfTStates;
  const Case Cases[] = {
      {"second reserved copy not allocated", Common | PmfMultiThread, true, {"Cpu0Ist"}, "_PR.CPU0._PPC"},
      {"CpuSsdt refused", Common, false, {"Cpu0Ist", "Cpu0Cst", "Cpu0Tst", "Zentrill", "CtdpB"},
       "_PR.CPU0._PPC _PR.CPU0._CST _PR.CPU0._TSS _PR.ZTEN _PR.TDPL _PR.TDPB"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard();
    PrepareDriver(C.Flags);
    gCoreTune.Config->FunctionEnables->Flags |= EnableZentrill;
    gCoreTune.Config->PowerLimits->CtdpAcpiTable = 1;
    if (C.FailCopy) {
      // The handle array and the nine sections come first, then the copies.
      Platform->Core().FailAllocationAt = Platform->Core().AllocationCount() + 1 + 9 + 2;
      EXPECT_EQ(Load(), EFI_OUT_OF_RESOURCES);
    } else {
      Acpi().FailInstallAt = 3;  // after Cpu0Ist and Cpu0Cst; only the last status is reported
      Load();
    }
    ASSERT_EQ(InstalledIds(), C.Installed);

    std::string Commands;
    std::istringstream Paths(C.Evaluate);
    for (std::string Path; Paths >> Path;) Commands += "evaluate \\" + Path + "; ";
    std::vector<std::string> Tables = {Write("FACP.aml", Acpi().Current("FACP")->Bytes).string(),
                                       Write("DSDT.aml", Acpi().Current("DSDT")->Bytes).string()};
    for (const std::string& Id : C.Installed) Tables.push_back(Write(Id + ".aml", InstalledSsdt(Id)->Bytes).string());
    std::string Log = Acpiexec(Commands, Tables, Dir);
    EXPECT_EQ(Log.find("AE_NOT_FOUND"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("AE_"), Log.find("AE_OK")) << Log;
    std::istringstream Again(C.Evaluate);
    for (std::string Path; Again >> Path;)
      EXPECT_NE(Log.find("Evaluation of \\" + Path + " returned"), std::string::npos) << Path << "\n" << Log;
    EXPECT_EQ(Integers(Log, "\\_PR.CPU0._PPC"), std::vector<uint64_t>{0}) << "every P-state available";
    ExpectNoLeaksOrFaults();
  }
}

}  // namespace
}  // namespace coretune_test
