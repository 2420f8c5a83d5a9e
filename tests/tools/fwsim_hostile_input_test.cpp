// fwsim under damaged board profiles: every kind of damage ends with exit 2 and
// one line naming the file that holds it and the key, never a crash, a hang or
// a silent acceptance. One row per kind of damage, each run through fwsim's
// command line in the test's own process; a few rows run the built tool too.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tests/tools/fwsim_run.h"

namespace {

using fwsim_test::CaseDir;
using fwsim_test::CliRun;
using fwsim_test::Fwsim;
namespace fs = std::filesystem;

// The row's run of fwsim's command line, in this process. A row that Spawns
// runs the built tool as well, which must exit with the same status and print
// the same (a real process's exit path: streams flushed, status passed on).
CliRun RunRow(const std::vector<std::string>& Args, bool Spawn) {
  CliRun R = fwsim_test::FwsimInProcess(Args);
  if (Spawn) {
    CliRun Tool = Fwsim(fwsim_test::ShellWords(Args));
    EXPECT_EQ(Tool.Exit, R.Exit);
    EXPECT_EQ(Tool.Out, R.Out);
    EXPECT_EQ(Tool.Err, R.Err);
  }
  return R;
}

std::string Nested(size_t Depth) { return std::string(Depth, '[') + std::string(Depth, ']'); }

std::string OnDefault(const std::string& Keys) { return R"({"extends": "desktop-306c3", )" + Keys + "}"; }

// A JSON list of Count copies of Item. (Built in place: the documents run to
// megabytes, and a temporary string per item was most of the case's time under
// the sanitizers.)
std::string List(size_t Count, const std::string& Item) {
  std::string Text = "[";
  Text.reserve(Count * (Item.size() + 1) + 2);
  for (size_t I = 0; I < Count; ++I) (I ? Text.append(",") : Text).append(Item);
  return Text.append("]");
}

// A one-file volume whose file takes its bytes from Source ("content_file" or "ffs").
std::string VolumeFrom(const std::string& Source, const std::string& Path) {
  return OnDefault(R"("firmware_volumes": [[{)" +
                   std::string(Source == "ffs" ? "" : R"("guid": "01234567-89AB-CDEF-0123-456789ABCDEF", )") + "\"" +
                   Source + "\": \"" + Path + "\"}]]");
}

// A JSON object of Count members "0", "1", ... each holding Item.
std::string Members(size_t Count, const std::string& Item) {
  std::string Text = "{";
  Text.reserve(Count * (Item.size() + 12) + 2);
  for (size_t I = 0; I < Count; ++I)
    (I ? Text.append(",\"") : Text.append("\"")).append(std::to_string(I)).append("\": ").append(Item);
  return Text.append("}");
}

// The smallest part a board can have, so a file one byte larger stays small.
const std::string kSmallPart = R"("flash": {"size": "0x10000")";

struct Damage {
  const char* Kind;
  std::string Profile;                                    // written as bad.json
  std::vector<std::pair<std::string, std::string>> Also;  // more files beside it
  std::string File;                                       // the file the message names
  std::string Message;                                    // "" for a valid profile: a clean run
  std::string Board = "bad.json";                         // what --board names
};

// Profiles are bounded as the files they name are.
constexpr size_t kProfileLimit = 16 << 20;

TEST(FwsimHostileInput, EachKindOfDamageEndsWithOneMessageNamingTheFileAndKey) {
  const std::string Deep = Nested(100000);
  fs::path Dir = CaseDir("hostile");
  const std::string Big = (Dir / "big.bin").string();
  const std::string PartAndOne(0x10001, '\xFF');
  const std::string Oversized = OnDefault(R"("description": ")" + std::string(kProfileLimit, ' ') + "\"");
  const std::string Variable = R"({"guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8", "data": "01"})";
  // An array, not a vector: a vector's rows are copies of copies, and some hold 16 MiB.
  const Damage Rows[] = {
      {"a valid profile still runs",
       OnDefault(R"("description": "valid", "capture": {}, "smm": {"handler": true})"),
       {},
       "",
       ""},
      {"a number no double holds",
       OnDefault(R"("cpu": {"threads": 1e400})"),
       {},
       "bad.json",
       "(top level): not valid JSON"},
      {"deep nesting under a key",
       OnDefault(R"("policy": )" + Deep),
       {},
       "bad.json",
       "(top level): nested deeper than 64 levels"},
      {"deep nesting at the top", Deep, {}, "bad.json", "(top level): nested deeper than 64 levels"},
      {"a NUL byte after the document",
       OnDefault(R"("cpu": {})") + std::string(1, '\0') + "x",
       {},
       "bad.json",
       "(top level): a NUL byte at offset"},
      {"bytes after the document", OnDefault(R"("cpu": {})") + " {}", {}, "bad.json", "(top level): not valid JSON"},
      {"a fill starting at 2^64 - 1",
       OnDefault(R"("flash": {"fill": [{"at": "0xFFFFFFFFFFFFFFFF", "size": 2, "byte": 0}]})"),
       {},
       "bad.json",
       "flash.fill[0]: beyond the end of the part"},
      {"a fill of 2^64 - 1 bytes",
       OnDefault(R"("flash": {"fill": [{"at": 1, "size": "0xFFFFFFFFFFFFFFFF", "byte": 0}]})"),
       {},
       "bad.json",
       "flash.fill[0]: beyond the end of the part"},
      {"a count wider than 32 bits",
       OnDefault(R"("cpu": {"threads": 4294967300})"),
       {},
       "bad.json",
       "cpu.threads: wider than 32 bits"},
      {"true as a count",
       OnDefault(R"("cpu": {"threads": true})"),
       {},
       "bad.json",
       "cpu.threads: expected a number, not true"},
      {"true as a PCI register",
       OnDefault(R"("pci": {"0:0.0": {"0x48": true}})"),
       {},
       "bad.json",
       "pci.0:0.0.0x48: expected a number, not true"},
      {"false as a CPUID word",
       OnDefault(R"("cpu": {"cpuid": {"0x1": [1, false, 0, 0]}})"),
       {},
       "bad.json",
       "cpu.cpuid.0x1[1]: expected a number, not false"},
      {"true as an MSR",
       OnDefault(R"("cpu": {"msrs": {"0x1A0": true}})"),
       {},
       "bad.json",
       "cpu.msrs.0x1A0: expected a number, not true"},
      {"true as policy flags",
       OnDefault(R"("policy": {"PmFunctionEnables": {"Flags": true}})"),
       {},
       "bad.json",
       "policy.PmFunctionEnables.Flags: expected a number, not true"},
      {"a fraction",
       OnDefault(R"("cpu": {"threads": 1.5})"),
       {},
       "bad.json",
       "cpu.threads: expected an integer, not 1.5"},
      {"null as a number",
       OnDefault(R"("flash": {"status": null})"),
       {},
       "bad.json",
       "flash.status: expected a number"},
      {"a byte field of 256",
       OnDefault(R"("flash": {"status": 256})"),
       {},
       "bad.json",
       "flash.status: the status register is one byte"},
      {"a number as name", OnDefault(R"("name": 5)"), {}, "bad.json", "name: must be a string"},
      {"null as description", OnDefault(R"("description": null)"), {}, "bad.json", "description: must be a string"},
      {"extends empty", R"({"extends": ""})", {}, "bad.json", "extends: empty"},
      {"extends naming nothing",
       R"({"extends": "no-such-board"})",
       {},
       "bad.json",
       "extends: \"no-such-board\": no such file and no built-in profile"},
      {"extends naming itself", R"({"extends": "bad"})", {}, "bad.json", "extends: \"bad\" names this profile itself"},
      {"extends in a loop",
       R"({"extends": "a"})",
       {{"a.json", R"({"extends": "b"})"}, {"b.json", R"({"extends": "a"})"}},
       "b.json",
       "extends: profiles extend each other in a loop"},
      // Files a profile names are regular files no larger than their use.
      {"an empty content file name",
       VolumeFrom("content_file", ""),
       {},
       "bad.json",
       "firmware_volumes[0][0].content_file: an empty file name"},
      {"a directory as an FFS file",
       VolumeFrom("ffs", "/"),
       {},
       "bad.json",
       "firmware_volumes[0][0].ffs: \"/\" is not a regular file"},
      {"a device as a content file",
       VolumeFrom("content_file", "/dev/zero"),
       {},
       "bad.json",
       "firmware_volumes[0][0].content_file: \"/dev/zero\" is not a regular file"},
      {"an empty image name", OnDefault(kSmallPart + R"(, "image": ""})"), {}, "bad.json", "flash.image: an empty file name"},
      {"a device as the image",
       OnDefault(kSmallPart + R"(, "image": "/dev/zero"})"),
       {},
       "bad.json",
       "flash.image: \"/dev/zero\" is not a regular file"},
      {"an image larger than the part",
       OnDefault(kSmallPart + R"(, "image": ")" + Big + "\"}"),
       {{"big.bin", PartAndOne}},
       "bad.json",
       "flash.image: \"" + Big + "\" has 65537 bytes, more than the 65536 it can hold"},
      // Counts are bounded before anything is built from them: no list or object
      // holds more than 4096 entries, and the lists with a smaller bound are
      // tried one past it.
      {"100,000 fill entries",
       OnDefault(R"("flash": {"fill": )" + List(100000, "{}") + "}"),
       {},
       "bad.json",
       "flash.fill: more than 4096 entries"},
      {"65 volumes",
       OnDefault(R"("firmware_volumes": )" + List(65, "[]")),
       {},
       "bad.json",
       "firmware_volumes: more than 64 volumes"},
      {"1,025 files in a volume",
       OnDefault(R"("firmware_volumes": [)" + List(1025, "{}") + "]"),
       {},
       "bad.json",
       "firmware_volumes[0]: more than 1024 files in one volume"},
      {"1,025 CPUID leaves",
       OnDefault(R"("cpu": {"cpuid": )" + Members(1025, "[0, 0, 0, 0]") + "}"),
       {},
       "bad.json",
       "cpu.cpuid: more than 1024 leaves and subleaves"},
      {"more MSR values than the board models",
       OnDefault(R"("cpu": {"msrs": )" + Members(1000, "0") + "}"),
       {},
       "bad.json",
       "cpu.msrs: more than"},
      {"MSR values for more threads than the board has, in other spellings",
       OnDefault(R"("cpu": {"threads": 2, "thread_msrs": {"0": {}, "1": {}, "0x1": {}}})"),
       {},
       "bad.json",
       "cpu.thread_msrs: more than 2 threads (cpu.threads)"},
      {"more MSR values of one thread than the board models",
       OnDefault(R"("cpu": {"threads": 2, "thread_msrs": {"1": )" + Members(1000, "0") + "}}"),
       {},
       "bad.json",
       "cpu.thread_msrs.1: more than"},
      {"a fourth Config TDP level",
       OnDefault(R"("policy": {"PmCtdpSettings": {"Level": [{}, {}, {}, {}]}})"),
       {},
       "bad.json",
       "policy.PmCtdpSettings.Level: expected a list of at most 3 levels"},
      // Objects this large are stopped while the text is read, before the
      // document is built (looking keys up in it grows with the square of the count).
      {"100,000 variables",
       OnDefault(R"("variables": )" + Members(100000, Variable)),
       {},
       "bad.json",
       "variables: more than 4096 members"},
      {"100,000 PCI functions",
       OnDefault(R"("pci": )" + Members(100000, "{}")),
       {},
       "bad.json",
       "pci: more than 4096 members"},
      {"100,000 members at the top", Members(100000, "0"), {}, "bad.json", "(top level): more than 4096 members"},
      {"100,000 members deep in a list",
       OnDefault(R"("firmware_volumes": [[{"x": [)" + Members(100000, "0") + "]}]]"),
       {},
       "bad.json",
       "firmware_volumes[0][0].x[0]: more than 4096 members"},
      {"100,000 MMIO registers",
       OnDefault(R"("mmio": )" + Members(100000, "0")),
       {},
       "bad.json",
       "mmio: more than 4096 members"},
      {"more CMOS bytes than the bank",
       OnDefault(R"("cmos": )" + Members(129, "0")),
       {},
       "bad.json",
       "cmos: more than 128 bytes"},
      {"257 mailbox commands",
       OnDefault(R"("pcu_mailbox": {"replies": )" + Members(257, "{}") + "}"),
       {},
       "bad.json",
       "pcu_mailbox.replies: more than 256 commands"},
      {"1,025 replies to one mailbox command",
       OnDefault(R"("pcu_mailbox": {"replies": {"0x1": )" + List(1025, "{}") + "}}"),
       {},
       "bad.json",
       "pcu_mailbox.replies.0x1: more than 1024 replies"},
      {"257 absent protocols",
       OnDefault(R"("faults": {"absent_protocols": )" + List(257, "\"0\"") + "}"),
       {},
       "bad.json",
       "faults.absent_protocols: more than 256 protocols"},
      // A value is the problem of the file that holds it, however deep in the "extends" chain.
      {"a type error in the base profile",
       R"({"extends": "base"})",
       {{"base.json", OnDefault(R"("cpu": {"threads": true})")}},
       "base.json",
       "cpu.threads: expected a number, not true"},
      {"a range error two profiles down",
       R"({"extends": "middle", "description": "top"})",
       {{"middle.json", R"({"extends": "base", "cpu": {"threads": 4}})"},
        {"base.json", OnDefault(R"("flash": {"fill": [{"at": "0xFFFFFF", "size": 2, "byte": 0}]})")}},
       "base.json",
       "flash.fill[0]: beyond the end of the part"},
      {"a list item in the base profile",
       R"({"extends": "base", "flash": {"status": 0}})",
       {{"base.json", OnDefault(R"("firmware_volumes": [[{"ffs": ""}]])")}},
       "base.json",
       "firmware_volumes[0][0].ffs: an empty file name"},
      {"a bad value that overrides a good one in the base",
       R"({"extends": "base", "cpu": {"threads": true}})",
       {{"base.json", OnDefault(R"("cpu": {"threads": 4})")}},
       "bad.json",
       "cpu.threads: expected a number, not true"},
      // The profile itself, and each one "extends" reaches, is a regular file of bounded size.
      {"a device as the profile", "", {}, "/dev/zero", "(top level): \"/dev/zero\" is not a regular file", "/dev/zero"},
      {"a directory as the profile", "", {}, "/", "(top level): \"/\" is not a regular file", "/"},
      {"an empty profile path", "", {}, "", "(top level): an empty file name", ""},
      {"a profile larger than any board's",
       Oversized,
       {},
       "bad.json",
       "(top level): \"" + (Dir / "bad.json").string() + "\" has " + std::to_string(Oversized.size()) +
           " bytes, more than the " + std::to_string(kProfileLimit) + " it can hold"},
      {"extends naming a device", R"({"extends": "/dev/zero"})", {}, "bad.json",
       "extends: \"/dev/zero\" is not a regular file"},
      {"extends naming a directory", R"({"extends": "/"})", {}, "bad.json", "extends: \"/\" is not a regular file"},
      {"extends naming a profile larger than any board's",
       R"({"extends": "big"})",
       {{"big.json", Oversized}},
       "bad.json",
       "extends: \"" + (Dir / "big.json").string() + "\" has " + std::to_string(Oversized.size()) +
           " bytes, more than the " + std::to_string(kProfileLimit) + " it can hold"},
  };
  // The clean run, the deepest document and a chain of files also run as a process.
  std::set<std::string> Spawned = {"a valid profile still runs", "deep nesting at the top", "extends in a loop"};
  for (const Damage& D : Rows) {
    SCOPED_TRACE(D.Kind);
    std::ofstream(Dir / "bad.json", std::ios::binary) << D.Profile;
    for (auto& [Name, Text] : D.Also) std::ofstream(Dir / Name, std::ios::binary) << Text;
    CliRun R = RunRow({"--board", D.Board.empty() ? std::string() : (Dir / D.Board).string()}, Spawned.erase(D.Kind));
    for (auto& [Name, Text] : D.Also) fs::remove(Dir / Name);
    if (D.Message.empty()) {
      EXPECT_EQ(R.Exit, 0) << R.Err;
      continue;
    }
    EXPECT_EQ(R.Exit, 2);
    std::string Named = D.File.empty() ? std::string() : (Dir / D.File).string();
    EXPECT_NE(R.Err.find("profile: " + Named + ": " + D.Message), std::string::npos) << R.Err.substr(0, 400);
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err.substr(0, 400);
    EXPECT_TRUE(R.Out.empty());
  }
  EXPECT_TRUE(Spawned.empty()) << "no row of that kind";
}

TEST(FwsimHostileInput, TheFlashOptionTakesOnlyARegularFileThePartHolds) {
  fs::path Dir = CaseDir("hostile_flash");
  std::ofstream(Dir / "small.json") << OnDefault(kSmallPart + "}");
  std::ofstream(Dir / "big.bin", std::ios::binary) << std::string(0x10001, '\xFF');
  const std::string Big = (Dir / "big.bin").string();
  struct {
    const char* Kind;
    std::string Path;
    std::string Message;
  } Rows[] = {
      {"an empty name", "", "an empty file name"},
      {"a directory", Dir.string(), "\"" + Dir.string() + "\" is not a regular file"},
      {"a device", "/dev/zero", "\"/dev/zero\" is not a regular file"},
      {"a file larger than the part", Big, "\"" + Big + "\" has 65537 bytes, more than the 65536 it can hold"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Kind);
    CliRun R = RunRow({"--board", (Dir / "small.json").string(), "--flash", Row.Path}, Row.Path == "/dev/zero");
    EXPECT_EQ(R.Exit, 2);
    EXPECT_EQ(R.Err, "fwsim: --flash: " + Row.Message + "\n");
    EXPECT_TRUE(R.Out.empty());
  }
}

TEST(FwsimHostileInput, SetOptionsAreHeldToTheSameBounds) {
  struct {
    const char* Kind;
    std::string Argument;
    std::string Message;
  } Rows[] = {
      // An argument holds at most 128 KiB: deep enough to show the bound.
      {"a deep value", "cpu.threads=" + Nested(20000), "VALUE nested deeper than 32 levels"},
      {"a deep key path",
       std::string("cpu") +
           [] {
             std::string Path;
             for (int I = 0; I < 20000; ++I) Path += ".a";
             return Path;
           }() +
           "=1",
       "a key path of more than 32 names"},
      {"a number no double holds", "cpu.threads=1e400", "cpu.threads: \"1e400\" is not a number"},
      {"true as a count", "cpu.threads=true", "cpu.threads: expected a number, not true"},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Kind);
    CliRun R = RunRow({"--set", Row.Argument}, &Row == &Rows[0]);
    EXPECT_EQ(R.Exit, 2);
    EXPECT_NE(R.Err.find(Row.Message), std::string::npos) << R.Err.substr(0, 400);
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err.substr(0, 400);
  }
}

}  // namespace
