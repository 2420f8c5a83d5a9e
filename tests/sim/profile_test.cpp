/*
 * Checks how profile text becomes a working platform and how bad text is refused. Text is parsed
 * into a Profile, merged with the base it extends, and handed to a Platform, whose board is then
 * read back through its MSRs, CPUID and fault list. Refusals arrive as a ProfileError whose
 * message has the form "file: key: problem". One test changes the working folder of the whole
 * process and has to put it back before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/board/board.h"
#include "sim/platform/platform.h"

namespace {

// Builds a whole Platform as well as parsing, so an error raised at either stage is caught. An
// empty result means the profile was accepted. The file name is only a label for the message, as
// the text is passed in directly.
std::string ErrorOf(const std::string& Text) {
  try {
    sim::Profile P = sim::ParseProfile(Text, "bad.json");
    sim::Platform Plat(P);
    return "";
  } catch (const sim::ProfileError& E) {
    return E.what();
  }
}

// Numeric cases sit just past a limit where they can: device 32 when 31 is the last, a three-byte
// ID of 0x1000000, CMOS index 0x80 after 0x7F. Three threads at two per core fail because 3 is not
// a multiple of 2.
TEST(Profile, MalformedProfilesNameFileKeyAndProblem) {
  struct Case {
    const char* Text;
    const char* Expected;
  } Cases[] = {
      {"{", "bad.json: (top level): not valid JSON"},
      {R"({"cpus": {}})", "bad.json: cpus: unknown key"},
      {R"({"cpu": {"threads": "many"}})", "bad.json: cpu.threads: \"many\" is not a number"},
      {R"({"cpu": {"msrs": {"0x9999": 1}}})", "bad.json: cpu.msrs.0x9999: the board does not model this MSR"},
      {R"({"cpu": {"cpuid": {"0x1": [1, 2, 3]}}})", "bad.json: cpu.cpuid.0x1: expected [eax, ebx, ecx, edx]"},
      {R"({"pci": {"0:32.0": {}}})", "bad.json: pci.0:32.0: expected \"bus:device.function\""},
      {R"({"pci": {"0:0.0": {"0x2": "0x10000"}}})", "bad.json: pci.0:0.0.0x2: value wider than the register"},
      {R"({"mmio": {"0xFED00002": 1}})", "bad.json: mmio.0xFED00002: registers are 32-bit and dword aligned"},
      {R"({"extends": "no-such-board"})", "bad.json: extends: \"no-such-board\": no such file and no built-in profile"},
      {R"({"cpu": {"threads": 3, "threads_per_core": 2}})", "bad.json: cpu.threads_per_core: must divide"},
      {R"({"cpu": {"thread_msrs": {"9": {}}}})", "bad.json: cpu.thread_msrs.9: no such thread"},
      {R"({"cmos": {"0x80": 1}})", "bad.json: cmos.0x80: the extended bank has indexes 0 to 0x7F"},
      {R"({"flash": {"jedec_id": "0x1000000"}})", "bad.json: flash.jedec_id: a JEDEC ID is three bytes"},
      {R"({"faults": {"absent_protocols": ["nope"]}})", "bad.json: faults.absent_protocols: expected GUIDs as"},
      {R"({"core": {"protocols": "newest"}})",
       "bad.json: core.protocols: expected \"framework\", \"current\" or \"both\""},
      {R"({"core": {"bridge": true}})", "bad.json: core.bridge: unknown key"},
      {R"({"system_agent_policy": {"revision": 256}})", "bad.json: system_agent_policy.revision: too large"},
      {R"({"acpi": {"fadt": {"length": 35}}})", "bad.json: acpi.fadt.length: shorter than a table header"},
      {R"({"variables": {"A": {"guid": "878AC2CC-5343-46F2-B563-51F89DAF56BA", "data": "0"}}})",
       "bad.json: variables.A.data: an odd number of hex digits"},
      {R"({"spi": {"init_rejects": "x"}})", "bad.json: spi.init_rejects: \"x\" is not a number"},
      {R"({"smm": {"handler": []}})", "bad.json: smm.handler: expected a number"},
      {R"({"bmc": {"front_panel_disables": 16}})", "bad.json: bmc.front_panel_disables: bits 3:0 only"},
      {R"({"firmware_volumes": [[{"guid": "nope", "content": "00"}]]})",
       "bad.json: firmware_volumes[0][0].guid: expected a GUID"},
      // Offsets whose end wraps past 2^64 are beyond the space, not inside it.
      {R"({"pci": {"0:0.0": {"0xFFFFFFFFFFFFFFFE": 1}}})",
       "bad.json: pci.0:0.0.0xFFFFFFFFFFFFFFFE: offset beyond the 4 KiB configuration space"},
      {R"({"flash": {"fill": [{"at": "0xFFFFFFFFFFFFFFFF", "size": 2, "byte": 0}]}})",
       "bad.json: flash.fill[0]: beyond the end of the part"},
      {R"({"flash": {"image": "/"}})", "bad.json: flash.image: \"/\" is not a regular file"},
      // A fault injected into the boot does not hide a malformed key.
      {R"({"faults": {"fail_allocation": 1}, "policy": {"Revision": 256}})",
       "bad.json: policy.Revision: does not fit in 8 bits"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    // The message must begin with the expected text, which lets a case stop early, as "must
    // divide" does. An accepted profile gives an empty string and fails here too.
    EXPECT_EQ(ErrorOf(C.Text).rfind(C.Expected, 0), 0u) << ErrorOf(C.Text);
  }
}

TEST(Profile, ExtendsOverridesOnlyWhatIsGiven) {
  sim::Profile P = sim::ParseProfile(
      R"({"name": "derived", "extends": "desktop-306c3", "cpu": {"msrs": {"0x199": "0x1000"}}})", "derived.json");
  EXPECT_EQ(P.Name, "derived");
  sim::Platform Plat(P);
  // The derived profile has its own "cpu" object, yet the thread count survives: objects are
  // merged key by key and not replaced whole.
  EXPECT_EQ(Plat.TheBoard().ThreadCount(), 8u) << "inherited";
  EXPECT_EQ(Plat.TheBoard().PeekMsr(0, 0x199), 0x1000u) << "overridden";
  EXPECT_EQ(Plat.TheBoard().Cpuid(1, -1).Eax, 0x306C3u);
}

// A profile named by a bare file name (fwsim --board top.json in its folder)
// finds the base it extends beside it, as a path with a folder does.
TEST(Profile, ABareFileNameFindsItsBaseInTheWorkingFolder) {
  namespace fs = std::filesystem;
  // The process ID keeps test processes that run at the same time out of each other's folder.
  fs::path Dir = fs::path(::testing::TempDir()) / ("profile-bare-" + std::to_string(::getpid()));
  fs::create_directories(Dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(Dir / "base.json") << R"({"extends": "desktop-306c3", "cpu": {"msrs": {"0x199": "0x1200"}}})";
  std::ofstream(Dir / "top.json") << R"({"name": "top", "extends": "base"})";
  fs::path Was = fs::current_path();
  fs::current_path(Dir);
  std::string Problem;
  uint64_t Msr = 0;
  // A profile error is kept as text instead of leaving the test, so the working folder is still
  // restored and the files removed.
  try {
    sim::Platform Plat(sim::LoadProfile("top.json"));
    Msr = Plat.TheBoard().PeekMsr(0, 0x199);
  } catch (const sim::ProfileError& E) {
    Problem = E.what();
  }
  // Goes back first, so the process is not left standing in a folder that is about to be deleted.
  // The expectations wait until after the cleanup.
  fs::current_path(Was);
  fs::remove_all(Dir);
  EXPECT_EQ(Problem, "");
  // Only base.json sets 0x1200, so this value proves that top.json found it; after a failed load
  // Msr would still be 0.
  EXPECT_EQ(Msr, 0x1200u);
}

// The list comes from the library, so a new built-in profile is covered without a change here.
TEST(Profile, EveryBuiltInProfileLoads) {
  for (auto& Name : sim::BuiltInProfileNames()) {
    SCOPED_TRACE(Name);
    sim::Profile P = sim::LoadProfile(Name);
    // A built-in profile must carry the same name it is loaded by.
    EXPECT_EQ(P.Name, Name);
    sim::Platform Plat(P);
    // Building the platform must not by itself record a fault, or tests that expect an empty list
    // would fail from the start.
    EXPECT_TRUE(Plat.TheBoard().Faults().empty());
  }
}

}  // namespace
