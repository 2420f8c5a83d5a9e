// fwsim capture against a fake root: files laid out as the kernel presents the
// devices (/dev/cpu/N/msr at offset = MSR index, /dev/cpu/N/cpuid at offset =
// leaf | subleaf << 32, sysfs PCI configuration, /dev/mem), holding the
// default board's registers. A plain file cannot keep registers whose indices
// are closer than their size apart (MSRs 0x610 and 0x614 share bytes), so the
// expected values are the bytes the file holds at each index.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "sim/board/board.h"
#include "tests/tools/fwsim_run.h"
#include "tools/fwsim/capture.h"

namespace {

using fwsim_test::CaseDir;
using fwsim_test::CliRun;
using fwsim_test::Fwsim;
using fwsim_test::FwsimInProcess;
using fwsim_test::LeftoverTemporaries;
using fwsim_test::Slurp;
namespace fs = std::filesystem;
using sim::Json;

// Builds a throwaway device tree in SetUp, captures a board profile from it and compares the
// result with the bytes the tree holds. The fixture's list of registers decides both what is
// written and what is checked, so the two cannot drift apart. Tests then truncate, delete or lock
// parts of the tree and look for either an entry in the profile's list of items not read or a
// single error message. Capture runs as a direct call, as a command in this process or as a
// separate process. Calling SetUp again in mid-test repairs the tree.
constexpr unsigned kCpus = 4;
// Linux lists siblings as 0/2 and 1/3; the board wants a core's threads adjacent.
const char* const kSiblings[kCpus] = {"0,2", "1,3", "0,2", "1,3"};
// Must agree with register 0x48 of PCI device 0:0.0 in the default profile, 0xFED10001, whose
// lowest bit is a flag and not part of the address.
constexpr uint64_t kMchBar = 0xFED10000;
constexpr uint32_t kThreadMsr = 0x199;  // IA32_PERF_CTL differs on Linux CPU 2

// Opens without O_TRUNC because one file collects many registers, one call each; truncating would
// leave just the last. Gaps between the offsets read as zeros. A failed ASSERT leaves this helper
// but does not stop its caller.
void WriteAt(const fs::path& Path, uint64_t Offset, const void* Bytes, size_t Size) {
  fs::create_directories(Path.parent_path());
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(Fd, 0) << Path;
  ASSERT_EQ(pwrite(Fd, Bytes, Size, off_t(Offset)), ssize_t(Size));
  close(Fd);
}

// Profiles hold numbers either as JSON numbers or as strings. Base 0 lets the prefix decide, so
// "0x10" gives 16 and "10" gives 10.
uint64_t Number(const Json& V) {
  return V.is_string() ? std::stoull(V.get<std::string>(), nullptr, 0) : V.get<uint64_t>();
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = CaseDir("capture_root");
    Out = CaseDir("capture_out");
    fs::permissions(Out, fs::perms::all);  // written by an unprivileged run too
    Default = sim::LoadProfile(sim::kDefaultProfile).Data;
    List = fwsim::DeriveCaptureList();
    for (unsigned C = 0; C < kCpus; ++C) {
      fs::path Cpu = Root / "dev/cpu" / std::to_string(C);
      for (uint32_t Index : List.Msrs) {
        // A listed MSR that the default profile lacks is still written, as 0, so that reading it
        // succeeds and it does not count as missing.
        uint64_t V =
            Default["cpu"]["msrs"].contains(sim::Hex(Index)) ? Number(Default["cpu"]["msrs"][sim::Hex(Index)]) : 0;
        if (Index == kThreadMsr && C == 2) V = 0x1800;
        WriteAt(Cpu / "msr", Index, &V, 8);
      }
      for (auto [Leaf, Sub] : List.CpuidLeaves) {
        // A negative subleaf marks a leaf that has none: leaf 4 with subleaf 3 becomes "0x4.3",
        // while leaf 0x80000004 with -1 stays "0x80000004".
        std::string Key = sim::Hex(Leaf) + (Sub >= 0 ? "." + std::to_string(Sub) : "");
        uint32_t Regs[4] = {};
        for (unsigned R = 0; R < 4; ++R) Regs[R] = uint32_t(Number(Default["cpu"]["cpuid"][Key][R]));
        // The shift binds tighter than the OR, so leaf 4 with subleaf 3 lands at 0x300000004. The
        // file looks gigabytes long but is sparse.
        WriteAt(Cpu / "cpuid", Leaf | uint64_t(Sub < 0 ? 0 : Sub) << 32, Regs, sizeof Regs);
      }
      std::ofstream(MakeDir(Root / ("sys/devices/system/cpu/cpu" + std::to_string(C)) / "topology") /
                    "thread_siblings_list")
          << kSiblings[C] << "\n";
    }
    // The profile writes the device number in decimal and sysfs writes it in hex, hence 31 and 1f.
    for (auto& [Device, Sysfs] : {std::pair{"0:0.0", "0000:00:00.0"}, std::pair{"0:31.0", "0000:00:1f.0"}}) {
      std::string Config(256, '\0');
      for (auto It = Default["pci"][Device].begin(); It != Default["pci"][Device].end(); ++It) {
        uint64_t Offset = std::stoull(It.key(), nullptr, 0), V = Number(*It);
        // Registers are laid out low byte first, four bytes each: 0x401 at 0x40 becomes 01 04 00
        // 00. The bound keeps a register near the end from writing past the 256 bytes.
        for (unsigned I = 0; I < 4 && Offset + I < 256; ++I) Config[Offset + I] = char(V >> (8 * I));
      }
      std::ofstream(MakeDir(Root / "sys/bus/pci/devices" / Sysfs) / "config", std::ios::binary) << Config;
    }
    for (uint32_t Offset : List.MchBarOffsets) {
      // Each offset gets its own value, so a read from the wrong place shows up: 0x59A0 holds
      // 0x69A0.
      uint32_t V = 0x1000 + Offset;
      WriteAt(Root / "dev/mem", kMchBar + Offset, &V, 4);
    }
  }

  static fs::path MakeDir(const fs::path& P) {
    fs::create_directories(P);
    return P;
  }

  Json Capture() { return fwsim::CaptureProfile(Root.string(), "captured"); }

  // What the device returns for a register: the bytes at its offset.
  std::string At(const std::string& File, uint64_t Offset, unsigned Bytes) {
    // Starting from zero matters for 4-byte reads, which fill just the low half on a little-endian
    // host.
    uint64_t V = 0;
    int Fd = open((Root / File).c_str(), O_RDONLY);
    EXPECT_EQ(pread(Fd, &V, Bytes, off_t(Offset)), ssize_t(Bytes));
    close(Fd);
    return sim::Hex(V);
  }

  static bool NotRead(const Json& Profile, const std::string& What, const std::string& WhyPart,
                      const std::string& StandsInPart) {
    for (const Json& N : Profile["capture"]["not_read"])
      if (N["what"] == What && N["why"].get<std::string>().find(WhyPart) != std::string::npos &&
          N["stands_in"].get<std::string>().find(StandsInPart) != std::string::npos)
        return true;
    return false;
  }

  fs::path Root, Out;
  // Source of the values written to the fake devices, and of the expected ones where no neighbour
  // overlaps.
  Json Default;
  fwsim::CaptureList List;
};

TEST_F(CaptureTest, ListsComeFromTheBoardModelAndTheBuiltInProfiles) {
  // Every MSR the board models is captured except the mailbox's, whose reads act on the device.
  EXPECT_NE(std::find(List.Msrs.begin(), List.Msrs.end(), 0x610u), List.Msrs.end());
  EXPECT_NE(std::find(List.Msrs.begin(), List.Msrs.end(), 0x64Cu), List.Msrs.end());
  EXPECT_NE(std::find(List.Msrs.begin(), List.Msrs.end(), 0x213u), List.Msrs.end());
  EXPECT_EQ(std::find(List.Msrs.begin(), List.Msrs.end(), 0x150u), List.Msrs.end());
  EXPECT_NE(std::find(List.CpuidLeaves.begin(), List.CpuidLeaves.end(), std::pair<uint32_t, int64_t>{4, 3}),
            List.CpuidLeaves.end());
  // Compared whole, order included, so a register added to the board model's MCHBAR set has to be
  // added here too.
  EXPECT_EQ(List.MchBarOffsets, (std::vector<uint32_t>{0x5418, 0x58E0, 0x58E4, 0x59A0, 0x59A4}));
}

TEST_F(CaptureTest, EveryRegisterReadGoesIntoAProfileThatBoots) {
  Json P = Capture();
  EXPECT_EQ(P["extends"], sim::kDefaultProfile);
  EXPECT_TRUE(P["capture"]["not_read"].empty()) << P["capture"].dump(2);
  EXPECT_EQ(P["description"].get<std::string>().find("INCOMPLETE"), std::string::npos);
  EXPECT_EQ(P["cpu"]["threads"], kCpus);
  EXPECT_EQ(P["cpu"]["threads_per_core"], 2);
  // Sibling pairs 0,2 and 1,3 are placed one after the other, so board threads 0, 1, 2, 3 are
  // Linux CPUs 0, 2, 1, 3.
  EXPECT_EQ(P["capture"]["thread_order"], Json({0, 2, 1, 3}));
  for (uint32_t Index : List.Msrs) EXPECT_EQ(P["cpu"]["msrs"][sim::Hex(Index)], At("dev/cpu/0/msr", Index, 8)) << Index;
  // These two tie the profile to the default board's real values; the loop above only shows that
  // it agrees with the file, overlaps included.
  EXPECT_EQ(P["cpu"]["msrs"]["0x35"], Default["cpu"]["msrs"]["0x35"]);  // no neighbour within 8 bytes
  EXPECT_EQ(P["cpu"]["msrs"]["0x1A2"], Default["cpu"]["msrs"]["0x1A2"]);
  for (auto [Leaf, Sub] : List.CpuidLeaves) {
    std::string Key = sim::Hex(Leaf) + (Sub >= 0 ? "." + std::to_string(Sub) : "");
    uint64_t Offset = Leaf | uint64_t(Sub < 0 ? 0 : Sub) << 32;
    EXPECT_EQ(P["cpu"]["cpuid"][Key][0], At("dev/cpu/0/cpuid", Offset, 4)) << Key;
    // Element 3 is the fourth 32-bit register, 3 * 4 = 12 bytes into the leaf's 16.
    EXPECT_EQ(P["cpu"]["cpuid"][Key][3], At("dev/cpu/0/cpuid", Offset + 12, 4)) << Key;
  }
  EXPECT_EQ(P["cpu"]["cpuid"]["0x4.3"], Default["cpu"]["cpuid"]["0x4.3"]);
  // Linux CPU 2 is board thread 1; its IA32_PERF_CTL differs, and only that.
  EXPECT_EQ(P["cpu"]["thread_msrs"], Json({{"1", {{"0x199", At("dev/cpu/2/msr", 0x199, 8)}}}})) << P["cpu"].dump(2);
  EXPECT_EQ(P["pci"]["0:0.0"]["0x48"], "0xFED10001");
  EXPECT_EQ(P["pci"]["0:31.0"]["0x40"], "0x401");
  // The key is the physical address, base plus offset with the flag bit dropped: 0xFED10000 +
  // 0x59A0 = 0xFED159A0.
  EXPECT_EQ(P["mmio"]["0xFED159A0"], "0x69A0");

  fs::path Profile = Out / "captured.json";
  CliRun C = Fwsim("capture --root " + Root.string() + " --out " + Profile.string());
  ASSERT_EQ(C.Exit, 0) << C.Err;
  EXPECT_NE(C.Out.find("4 logical processors"), std::string::npos) << C.Out;
  CliRun Boot = Fwsim("--board " + Profile.string());
  EXPECT_EQ(Boot.Exit, 0) << Boot.Err << Boot.Out;
  EXPECT_NE(Boot.Out.find("board captured"), std::string::npos);
}

TEST_F(CaptureTest, WhatCannotBeReadIsListedWithWhatStandsIn) {
  fs::resize_file(Root / "dev/cpu/0/msr", 0x615);  // the processor has no MSR 0x615 and beyond
  fs::remove_all(Root / "sys/bus/pci/devices/0000:00:1f.0");
  fs::resize_file(Root / "sys/bus/pci/devices/0000:00:00.0/config", 64);  // what a non-root reader gets
  // Offsets carry the subleaf in their upper half, so this cut also removes each subleaf above 0,
  // such as 0x4.3 at 0x300000004.
  fs::resize_file(Root / "dev/cpu/0/cpuid", 0x80000002);
  Json P = Capture();
  EXPECT_TRUE(NotRead(P, "MSR 0x615", "does not have it", "power-on value 0x0"));
  EXPECT_TRUE(NotRead(P, "MSR 0x618", "does not have it", "desktop-306c3's 0x0"));
  EXPECT_TRUE(NotRead(P, "CPUID leaf 0x80000004", "", "desktop-306c3's"));
  EXPECT_TRUE(NotRead(P, "PCI 0:31.0 register 0x40", "is missing", "desktop-306c3's 0x401"));
  EXPECT_TRUE(NotRead(P, "PCI 0:0.0 register 0x48", "only 64 bytes", "desktop-306c3's 0xFED10001"));
  // /dev/mem is intact at this point. The base address sits in PCI register 0x48, beyond the 64
  // readable bytes, so the capture cannot tell where to read.
  EXPECT_TRUE(NotRead(P, "MCHBAR + 0x59A0", "MCHBAR", "0"));
  EXPECT_FALSE(P["cpu"]["msrs"].contains("0x615"));
  EXPECT_EQ(P["pci"]["0:0.0"]["0x2"], "0xC00");  // the first 64 bytes were read
  EXPECT_NE(P["description"].get<std::string>().find("INCOMPLETE"), std::string::npos);

  // Restores what was cut or removed above, so that the missing /dev/mem is now the sole reason
  // the MCHBAR registers cannot be read.
  SetUp();
  fs::remove(Root / "dev/mem");
  EXPECT_TRUE(NotRead(Capture(), "MCHBAR + 0x5418", "No such file", "0"));
}

// Captured on the target with --save-raw, the machine gone, the profile made
// offline from the saved reads: the same registers, the same items not read,
// and boots of the two profiles that report the same.
TEST_F(CaptureTest, SavedCaptureReadsBackOfflineToTheSameProfile) {
  fs::resize_file(Root / "dev/cpu/0/msr", 0x615);
  fs::remove(Root / "dev/mem");
  const fs::path Raw = Out / "raw", Onsite = Out / "onsite.json", Offline = Out / "offline.json";
  CliRun Save = FwsimInProcess({"capture", "--root", Root.string(), "--save-raw", Raw.string(), "--out", Onsite.string()});
  ASSERT_EQ(Save.Exit, 0) << Save.Err;
  EXPECT_NE(Save.Out.find("  MSR 0x615: the processor does not have it (the read faults)\n"), std::string::npos)
      << Save.Out;
  EXPECT_NE(Save.Out.find("  MCHBAR + 0x5418: " + (Root / "dev/mem").string() + ": No such file or directory\n"),
            std::string::npos);
  Json Saved = Json::parse(Slurp(Raw / fwsim::kRawCaptureFile));
  EXPECT_EQ(Saved["format"], fwsim::kRawCaptureFormat);
  EXPECT_EQ(Saved["processors"], Json({0, 1, 2, 3}));
  // The truncated file merely returns no bytes at 0x615, yet it is saved as EIO, the error the msr
  // device gives for a faulting read.
  EXPECT_EQ(Saved["files"]["dev/cpu/0/msr"]["reads"]["0x615"], Json({{"errno", EIO}}));
  EXPECT_EQ(Saved["files"]["dev/mem"], Json({{"open_errno", ENOENT}}));
  // From here on the offline run has nothing but the saved reads to draw on.
  fs::remove_all(Root);

  CliRun Read = FwsimInProcess({"capture", "--root", Raw.string(), "--out", Offline.string()});
  ASSERT_EQ(Read.Exit, 0) << Read.Err;
  Json A = Json::parse(Slurp(Onsite)), B = Json::parse(Slurp(Offline));
  // A section absent from both profiles compares as null with null, which matters for mmio because
  // /dev/mem was removed.
  for (const char* Key : {"cpu", "pci", "mmio"}) EXPECT_EQ(A.value(Key, Json()), B.value(Key, Json())) << Key;
  std::string NotReadOnsite = A["capture"]["not_read"].dump(), NotReadOffline = B["capture"]["not_read"].dump();
  // Reasons quote paths under the root in use, so the onsite ones are rewritten to the saved
  // directory before comparing. The loop ends only because the replacement does not itself contain
  // Root's path.
  for (size_t At; (At = NotReadOnsite.find(Root.string())) != std::string::npos;)
    NotReadOnsite.replace(At, Root.string().size(), Raw.string());
  EXPECT_EQ(NotReadOnsite, NotReadOffline);
  EXPECT_EQ(B["capture"]["saved_capture"], (Raw / fwsim::kRawCaptureFile).string());
  CliRun BootA = FwsimInProcess({"--board", Onsite.string(), "--json", (Out / "a.json").string()});
  CliRun BootB = FwsimInProcess({"--board", Offline.string(), "--json", (Out / "b.json").string()});
  ASSERT_EQ(BootA.Exit, 0) << BootA.Err;
  ASSERT_EQ(BootB.Exit, 0) << BootB.Err;
  EXPECT_EQ(Json::parse(Slurp(Out / "a.json"))["boots"], Json::parse(Slurp(Out / "b.json"))["boots"]);

  // A saved capture that is not one, and a place the capture cannot be saved: one message, nothing written.
  std::ofstream(Raw / fwsim::kRawCaptureFile) << R"({"format": "something else"})";
  CliRun Bad = FwsimInProcess({"capture", "--root", Raw.string(), "--out", (Out / "bad.json").string()});
  EXPECT_EQ(Bad.Exit, 2);
  EXPECT_NE(Bad.Err.find("capture-raw.json: not a saved capture"), std::string::npos) << Bad.Err;
  // The root still holds the broken saved capture, so an error about the destination shows that it
  // is checked before the root is read. The missing parent directory must not be created either.
  CliRun Nowhere = FwsimInProcess({"capture", "--root", Raw.string(), "--save-raw", (Out / "no" / "raw").string()});
  EXPECT_EQ(Nowhere.Exit, 2);
  EXPECT_NE(Nowhere.Err.find("raw: No such file or directory"), std::string::npos) << Nowhere.Err;
  EXPECT_FALSE(fs::exists(Out / "bad.json"));
  EXPECT_FALSE(fs::exists(Out / "no"));
}

TEST_F(CaptureTest, MissingDevicesOrPermissionEndWithOneMessageAndNothingWritten) {
  struct Case {
    const char* Name;
    std::function<void()> Break;
    const char* Message;
    bool Unprivileged;
  };
  // The lambdas capture by reference and run after SetUp, so they act on the tree just rebuilt and
  // not on the one that existed when the table was made.
  const Case Cases[] = {
      {"no processors", [&] { fs::remove_all(Root / "dev/cpu"); }, "(modprobe msr; modprobe cpuid)", false},
      {"no msr module", [&] { fs::remove(Root / "dev/cpu/3/msr"); },
       "dev/cpu/3/msr does not exist: load the msr module (modprobe msr)", false},
      {"no cpuid module", [&] { fs::remove(Root / "dev/cpu/0/cpuid"); }, "load the cpuid module (modprobe cpuid)",
       false},
      {"not root", [&] { fs::permissions(Root / "dev/cpu/0/msr", fs::perms::owner_read); },
       "permission denied: run fwsim capture as root", true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    C.Break();
    fs::path Profile = Out / "captured.json";
    // A reader without the privilege is a process of its own; the rest run in this one.
    std::string Prefix = C.Unprivileged && geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    // Root ignores file modes, so under root the command drops to uid 65534, for which the
    // owner-only msr file is unreadable. Out is open to everyone, which leaves that file as the
    // cause of the failure.
    CliRun R = C.Unprivileged ? Fwsim("capture --root " + Root.string() + " --out " + Profile.string(), Prefix)
                              : FwsimInProcess({"capture", "--root", Root.string(), "--out", Profile.string()});
    EXPECT_EQ(R.Exit, 2);
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_FALSE(fs::exists(Profile));
    EXPECT_EQ(LeftoverTemporaries(Out), 0);
  }
  CliRun NoOut = FwsimInProcess({"capture", "--root", Root.string()});
  EXPECT_EQ(NoOut.Exit, 2);
  EXPECT_NE(NoOut.Err.find("--out PROFILE is required"), std::string::npos);
}

}  // namespace
