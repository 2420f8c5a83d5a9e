// The image runner on images made in the test: what the loader refuses, what
// code in the emulator reaches on the board and the core, and how a fault in
// one image ends that image alone.
#include <gtest/gtest.h>

#include <cstddef>

#include "sim/image_runner/cpu_emulator.h"
#include "sim/image_runner/pe_image.h"
#include "tests/common/sim_fixture.h"
#include "tests/emulated/synthetic_image.h"

namespace emulated_test {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> List) { return List; }
std::vector<uint8_t> operator+(std::vector<uint8_t> A, const std::vector<uint8_t>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
template <class T>
std::vector<uint8_t> Le(T Value) {
  std::vector<uint8_t> B(sizeof Value);
  std::memcpy(B.data(), &Value, sizeof Value);
  return B;
}

TEST(PeImageChecks, RefusesWhatACoreWouldRefuse) {
  struct Case {
    const char* Name;
    void (*Break)(std::vector<uint8_t>&);
    const char* Problem;
  };
  const Case Cases[] = {
      {"no MZ", [](std::vector<uint8_t>& B) { B[0] = 'X'; }, "not a PE image (no MZ header)"},
      {"32-bit machine", [](std::vector<uint8_t>& B) { Put<uint16_t>(B, kMachine, 0x14C); }, "not an x86-64 image"},
      {"PE32", [](std::vector<uint8_t>& B) { Put<uint16_t>(B, kMagic, 0x10B); }, "not PE32+"},
      {"Windows subsystem", [](std::vector<uint8_t>& B) { Put<uint16_t>(B, kSubsystem, 2); }, "not an EFI image"},
      {"imports", [](std::vector<uint8_t>& B) { Put<uint32_t>(B, kImportDirectory + 4, 40); }, "has imports"},
      {"misaligned section", [](std::vector<uint8_t>& B) { Put<uint32_t>(B, kDataHeader + 12, kDataRva + 8); },
       "misaligned section .data"},
      {"overlapping sections", [](std::vector<uint8_t>& B) { Put<uint32_t>(B, kDataHeader + 12, kTextRva); },
       "overlapping sections .text and .data"},
      {"section past the end", [](std::vector<uint8_t>& B) { Put<uint32_t>(B, kDataHeader + 8, 0x2000); },
       "section .data extends past the image's end"},
      {"entry in data", [](std::vector<uint8_t>& B) { Put<uint32_t>(B, kEntryPoint, kDataRva); },
       "entry point 0x2000 lies outside its code"},
      {"relocations stripped", [](std::vector<uint8_t>& B) { Put<uint16_t>(B, kCharacteristics, 0x2023); },
       "relocations stripped"},
      {"truncated", [](std::vector<uint8_t>& B) { B.resize(0x150); }, "truncated"},
      {"32-bit relocation",
       [](std::vector<uint8_t>& B) { B = RelocatedImage({0xC3}, 3); }, "base relocation of type 3"},
  };
  ASSERT_NO_THROW(sim::ParsePeImage(SyntheticImage(Bytes({0xC3})), "ok.efi"));
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> B = SyntheticImage(Bytes({0xC3}));
    C.Break(B);
    try {
      sim::ParsePeImage(B, "dir/Broken.efi");
      ADD_FAILURE() << "accepted";
    } catch (const sim::PeImageError& E) {
      std::string What = E.what();
      EXPECT_EQ(What.rfind("dir/Broken.efi: ", 0), 0u) << What;
      EXPECT_NE(What.find(C.Problem), std::string::npos) << What;
      EXPECT_EQ(What.find('\n'), std::string::npos) << What;
    }
  }
}

TEST(PeImageChecks, AppliesRelocationsForWhereTheImageLies) {
  sim::PeImage I = sim::ParsePeImage(RelocatedImage({0xC3}), "relocated.efi");
  ASSERT_EQ(I.Relocations, std::vector<uint32_t>{kDataRva});
  std::vector<uint8_t> Moved = I.PlacedAt(0x40000000);
  uint64_t Pointer;
  std::memcpy(&Pointer, Moved.data() + kDataRva, 8);
  EXPECT_EQ(Pointer, 0x40000000u + kTextRva);
  // The shipped images parse (lld-link leaves them no relocations: they hold no absolute address).
  for (const char* Name : {"CoreTuneDxe", "FlashMirrorDxe", "VideoTableDxe"}) {
    SCOPED_TRACE(Name);
    sim::PeImage Shipped = sim::ReadPeImage(std::string(FW_BINARY_DIR) + "/efi/" + Name + ".efi");
    EXPECT_TRUE(Shipped.InCode(Shipped.EntryPoint));
  }
}

// Code placed as an image and called from the host through its entry pointer, on a
// board of its own.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { P = simtest::MakePlatform(simtest::MinimalProfile()); }
  EFI_IMAGE_ENTRY_POINT Place(const std::string& Name, const std::vector<uint8_t>& Code) {
    sim::EmulatedCode& C = sim::CpuEmulator::Get().PlaceImage(Name, sim::ParsePeImage(SyntheticImage(Code), Name));
    return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(C.Base + kTextRva);
  }
  std::vector<std::string> Faults() { return P->Faults(); }
  std::unique_ptr<sim::Platform> P;
};

const std::vector<uint8_t> kReturn42 = Bytes({0xB8, 42, 0, 0, 0, 0xC3});  // mov eax, 42; ret

TEST_F(RunnerTest, HardwareInstructionsReachTheBoard) {
  P->TheBoard().PokeMsr(0, 0x1A0, 0x1234567800000089ull);
  auto ReadMsr = Place("ReadMsr", Bytes({0xB9, 0xA0, 0x01, 0, 0,   // mov ecx, 0x1A0
                                         0x0F, 0x32,               // rdmsr
                                         0x48, 0xC1, 0xE2, 0x20,   // shl rdx, 32
                                         0x48, 0x09, 0xD0, 0xC3}));  // or rax, rdx; ret
  EXPECT_EQ(ReadMsr(nullptr, nullptr), 0x1234567800000089ull);

  auto WriteMsr = Place("WriteMsr", Bytes({0xB9, 0xA0, 0x01, 0, 0, 0xB8, 0x11, 0, 0, 0, 0xBA, 0x22, 0, 0, 0,
                                           0x0F, 0x30, 0xC3}));  // ecx, eax, edx; wrmsr; ret
  WriteMsr(nullptr, nullptr);
  EXPECT_EQ(P->TheBoard().PeekMsr(0, 0x1A0), 0x2200000011ull);

  P->TheBoard().SetCpuid(1, -1, {0x306C3, 0, 0, 0});
  auto Cpuid = Place("Cpuid", Bytes({0xB8, 1, 0, 0, 0, 0x31, 0xC9, 0x0F, 0xA2, 0xC3}));  // eax=1; ecx=0; cpuid
  EXPECT_EQ(uint32_t(Cpuid(nullptr, nullptr)), 0x306C3u);

  // Configuration cycle: out 0xCF8 then in 0xCFC reads the host bridge's MCHBAR register.
  auto Pci = Place("Pci", Bytes({0xB8, 0x48, 0, 0, 0x80, 0x66, 0xBA, 0xF8, 0x0C, 0xEF,  // out 0xCF8, 0x80000048
                                 0x66, 0xBA, 0xFC, 0x0C, 0xED, 0xC3}));                  // in eax, 0xCFC
  EXPECT_EQ(uint32_t(Pci(nullptr, nullptr)), 0xFED10001u);

  // An MSR the board does not model is the board's fault, as in the host build; the image goes on.
  auto Unknown = Place("UnknownMsr", Bytes({0xB9, 0x78, 0x56, 0x34, 0x12, 0x0F, 0x32}) + kReturn42);
  EXPECT_EQ(Unknown(nullptr, nullptr), 42u);
  ASSERT_EQ(Faults().size(), 1u);
  EXPECT_NE(Faults()[0].find("0x12345678"), std::string::npos) << Faults()[0];
}

TEST_F(RunnerTest, CallsOutReachTheCoreWithTheirArguments) {
  // sub rsp, 0x28; mov rax, [rdx + 0x60]; mov ecx, 7; call [rax + Stall]; add rsp, 0x28; ret
  auto Stall = Place("Stall", Bytes({0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x42, 0x60, 0xB9, 7, 0, 0, 0, 0xFF, 0x90}) +
                                  Le<uint32_t>(offsetof(EFI_BOOT_SERVICES, Stall)) +
                                  Bytes({0x48, 0x83, 0xC4, 0x28, 0xC3}));
  EXPECT_EQ(Stall(nullptr, P->Core().SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(P->Core().StalledMicroseconds, 7u);
  EXPECT_TRUE(Faults().empty());
}

// Stores outside the images skip the engine's check for overwritten code; an image's
// own code is still run as last written.
TEST_F(RunnerTest, CodeAnImageRewritesRunsAsRewritten) {
  auto Rewrite = Place("Rewrite", Bytes({0x48, 0x8D, 0x05, 4, 0, 0, 0,  // lea rax, [rip + 4]: the immediate below
                                         0xC6, 0x00, 42,                // mov byte [rax], 42
                                         0xB8, 7, 0, 0, 0, 0xC3}));     // mov eax, 7; ret
  EXPECT_EQ(Rewrite(nullptr, nullptr), 42u);
}

// The engine runs no instruction hook for RDMSR/WRMSR, so the board serves them where the
// loaded code holds them. One the image writes into its code at run time is the engine's own:
// it reads the engine's register file, not the board. Catching those would take a
// write hook, which sends every store of every image down the engine's slow path (a mirror
// boot 60% slower); the shipped drivers never write their code.
TEST_F(RunnerTest, AnMsrInstructionWrittenAtRunTimeIsNotServedByTheBoard) {
  P->TheBoard().PokeMsr(0, 0x1A0, 0x1234567800000089ull);
  auto Written = Place("WrittenRdmsr", Bytes({0x48, 0x8D, 0x05, 0x0A, 0, 0, 0,     // lea rax, [rip + 10]: the nops
                                              0x66, 0xC7, 0x00, 0x0F, 0x32,       // mov word [rax], rdmsr
                                              0xB9, 0xA0, 0x01, 0, 0,             // mov ecx, 0x1A0
                                              0x90, 0x90, 0xC3}));                // nop; nop; ret
  EXPECT_NE(Written(nullptr, nullptr), 0x89u) << "the board served it: the limit is gone";
  EXPECT_TRUE(Faults().empty());
}

TEST_F(RunnerTest, AFaultEndsThatImageAlone) {
  sim::CpuEmulator& E = sim::CpuEmulator::Get();
  uint64_t Budget = E.BlockBudget;
  E.BlockBudget = 100000;  // more than the recursion needs to overflow the stack
  struct Case {
    const char* Name;
    std::vector<uint8_t> Code;
    const char* Fault;
  };
  const Case Cases[] = {
      {"Unmapped", Bytes({0x48, 0xB8}) + Le<uint64_t>(0x7F0000000000) + Bytes({0x48, 0x8B, 0x00, 0xC3}),
       "read of unmapped address 0x7F0000000000"},
      {"Invalid", Bytes({0x0F, 0x0B}), "invalid instruction"},
      {"Recursion", Bytes({0xE8, 0xFB, 0xFF, 0xFF, 0xFF}), "stack overflow"},
      {"Loop", Bytes({0xEB, 0xFE}), "instruction budget exceeded"},
      {"WildCall", Bytes({0x48, 0xB8}) + Le<uint64_t>(0x123456789) + Bytes({0xFF, 0xD0, 0xC3}),
       "call to 0x123456789, which nothing published as callable"},
      {"Divide", Bytes({0x31, 0xC9, 0xF7, 0xF1, 0xC3}), "#DE"},
      {"FlashWrite", Bytes({0xB8, 0x00, 0x00, 0x00, 0xFF, 0xC6, 0x00, 0x01, 0xC3}), "write to the flash window"},
  };
  auto Healthy = Place("Healthy", kReturn42);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    size_t Before = Faults().size();
    auto Entry = Place(C.Name, C.Code);
    EXPECT_EQ(Entry(nullptr, nullptr), EFI_ABORTED);
    ASSERT_EQ(Faults().size(), Before + 1);
    std::string F = Faults().back();
    EXPECT_EQ(F.rfind(std::string(C.Name) + ": ", 0), 0u) << F;
    EXPECT_NE(F.find(C.Fault), std::string::npos) << F;
    // Refused from now on, without another fault; the other images go on.
    EXPECT_EQ(Entry(nullptr, nullptr), EFI_ABORTED);
    EXPECT_EQ(Faults().size(), Before + 1);
    EXPECT_EQ(Healthy(nullptr, nullptr), 42u);
  }
  E.BlockBudget = Budget;
}

}  // namespace
}  // namespace emulated_test
