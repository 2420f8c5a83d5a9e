#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/platform/platform.h"

namespace {

std::string ErrorOf(const std::string& Text) {
  try {
    sim::Profile P = sim::ParseProfile(Text, "bad.json");
    sim::Platform Plat(P);
    return "";
  } catch (const sim::ProfileError& E) {
    return E.what();
  }
}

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
      {R"({"extends": "no-such-board"})", "no-such-board: (top level): no such file and no built-in profile"},
      {R"({"cpu": {"threads": 3, "threads_per_core": 2}})", "bad.json: cpu.threads_per_core: must divide"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(ErrorOf(C.Text).rfind(C.Expected, 0), 0u) << ErrorOf(C.Text);
  }
}

TEST(Profile, ExtendsOverridesOnlyWhatIsGiven) {
  sim::Profile P = sim::ParseProfile(
      R"({"name": "derived", "extends": "desktop-306c3", "cpu": {"msrs": {"0x199": "0x1000"}}})", "derived.json");
  EXPECT_EQ(P.Name, "derived");
  sim::Platform Plat(P);
  EXPECT_EQ(Plat.TheBoard().ThreadCount(), 8u) << "inherited";
  EXPECT_EQ(Plat.TheBoard().PeekMsr(0, 0x199), 0x1000u) << "overridden";
  EXPECT_EQ(Plat.TheBoard().Cpuid(1, -1).Eax, 0x306C3u);
}

TEST(Profile, EveryBuiltInProfileLoads) {
  for (auto& Name : sim::BuiltInProfileNames()) {
    SCOPED_TRACE(Name);
    sim::Profile P = sim::LoadProfile(Name);
    EXPECT_EQ(P.Name, Name);
    sim::Platform Plat(P);
    EXPECT_TRUE(Plat.TheBoard().Faults().empty());
  }
}

}  // namespace
