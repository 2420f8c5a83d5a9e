// The processor declarations the QEMU run installs for the processor SSDTs
// (tools/uefi_harness/PlatformCpus.asl), in ACPICA on a DSDT shaped like
// QEMU's, whose own processor objects stay as they are: with the declarations
// the shipped tables load and resolve on every processor; without them the
// tables cannot load, which is why a platform must provide \_PR.CPU0..CPU7.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/acpi_tools.h"

namespace {

namespace fs = std::filesystem;
using acpitools::RunTool;

class PlatformCpusTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("platform-cpus-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
    // QEMU's processors: Processor objects under \_SB.CPUS with the IDs of its MADT.
    std::ofstream(Dir / "qemu.asl") << R"(DefinitionBlock ("", "DSDT", 1, "TEST", "QEMUDSDT", 1)
{
    Device (\_SB.CPUS)
    {
        Name (_HID, "ACPI0010")
        Processor (C000, 0x00, 0x00000000, 0x00) {}
        Processor (C001, 0x01, 0x00000000, 0x00) {}
        Processor (C002, 0x02, 0x00000000, 0x00) {}
        Processor (C003, 0x03, 0x00000000, 0x00) {}
    }
}
)";
    for (auto [Asl, Out] : {std::pair<fs::path, fs::path>{Dir / "qemu.asl", Dir / "qemu"},
                            {fs::path(FW_SOURCE_DIR) / "tools/uefi_harness/PlatformCpus.asl", Dir / "PlatformCpus"}}) {
      std::string Log = RunTool("iasl -vw 3168 -p " + Out.string() + " " + Asl.string());
      ASSERT_TRUE(fs::exists(Out.string() + ".aml")) << Log;
    }
  }
  void TearDown() override { fs::remove_all(Dir); }

  // acpiexec over the DSDT, optionally the declarations, and the shipped tables.
  std::string Load(bool WithDeclarations, const std::string& Commands) {
    std::vector<std::string> Tables = {(Dir / "qemu.aml").string()};
    if (WithDeclarations) Tables.push_back((Dir / "PlatformCpus.aml").string());
    for (const char* Table : {"CpuSsdt", "Cpu0Tst", "ApTst", "Zentrill", "CtdpB"})
      Tables.push_back(std::string(FW_BINARY_DIR) + "/coretune/acpi/" + Table + ".aml");
    return acpitools::Acpiexec(Commands, Tables, Dir);
  }

  fs::path Dir;
};

TEST_F(PlatformCpusTable, TheShippedTablesLoadOnEveryDeclaredProcessor) {
  std::string Log = Load(true, "evaluate \\_PR.CPU0._TSS; evaluate \\_PR.CPU7._TSS; evaluate \\_PR.CPU3._MAT");
  EXPECT_EQ(Log.find("AE_"), std::string::npos) << Log;
  for (const char* Path : {"\\_PR.CPU0._TSS", "\\_PR.CPU7._TSS", "\\_PR.CPU3._MAT"})
    EXPECT_NE(Log.find(std::string("Evaluation of ") + Path + " returned"), std::string::npos) << Path << "\n" << Log;
  // CPU3's local APIC entry: type 0, length 8, processor ID 0x83, APIC ID 3, enabled.
  EXPECT_NE(Log.find("00 08 83 03 01 00 00 00"), std::string::npos) << Log;
}

TEST_F(PlatformCpusTable, WithoutTheDeclarationsTheProcessorScopesCannotBeResolved) {
  std::string Log = Load(false, "evaluate \\_PR.CPU0._TSS");
  EXPECT_NE(Log.find("Could not resolve symbol [\\_PR.CPU0], AE_NOT_FOUND"), std::string::npos) << Log;
}

}  // namespace
