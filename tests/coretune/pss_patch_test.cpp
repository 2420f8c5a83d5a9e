// _PSS rewriting: the package shrunk to the P-state table, the bytes after it
// moved, each entry's six values, and malformed packages refused untouched.
#include "tests/coretune/acpi_fixture.h"

namespace coretune_test {
namespace {

// The compiled table already holds sixteen entries, so with sixteen ratios nothing may move: the
// table length and both length bytes of the scope must come out as they went in.
TEST_F(AcpiTablesTest, SixteenStatesKeepTheTableSizeAndFillEveryEntry) {
  PrepareDriver(PmfPStates | PmfTurbo);
  SetPlatformInfo(8, 34);
  Bytes Original = CompiledTable("Cpu0Ist");
  Bytes T = Original;
  // Starts as a failure code, so the check below cannot pass if the lambda did not run.
  EFI_STATUS Status = EFI_ABORTED;
  AsDriver([&] { Status = PatchPss(T.data()); });
  ASSERT_EQ(Status, EFI_SUCCESS);

  EXPECT_EQ(Length(T), Original.size());
  size_t Scope = FindScope(T);
  ASSERT_NE(Scope, std::string::npos);
  EXPECT_EQ(T[Scope + 1], Original[Scope + 1]);
  EXPECT_EQ(T[Scope + 2], Original[Scope + 2]);

  auto Rows = PssRows(T);
  ASSERT_EQ(Rows.size(), 16u);
  for (unsigned I = 0; I < 16; ++I) {
    SCOPED_TRACE("entry " + std::to_string(I + 1));
    uint32_t R = kTurboRatios[I];
    uint32_t Frequency = I == 0 ? 3401 : R * 100;
    EXPECT_EQ(Rows[I], (std::array<uint32_t, 6>{Frequency, 90000 - 5000 * I, 10, 10, R << 8, std::max(R, 8u) << 8}));
  }
  // Slot 0 of the list is the count; the ratios follow from slot 1.
  EXPECT_EQ(gCoreTune.PStateRatioList[0], 16);
  for (unsigned I = 0; I < 16; ++I) EXPECT_EQ(gCoreTune.PStateRatioList[1 + I], kTurboRatios[I]);
}

TEST_F(AcpiTablesTest, TenStatesShrinkThePackageAndKeepTheBytesAfterIt) {
  std::vector<uint16_t> Ten(kTurboRatios.begin(), kTurboRatios.begin() + 10);
  PrepareDriver(PmfPStates | PmfTurbo, Ten);
  SetPlatformInfo(8, 34);
  Bytes Original = CompiledTable("Cpu0Ist");
  // Something after the package, so that the move is visible.
  Bytes T = Original;
  Bytes Tail = {0x14, 0x08, 'T', 'E', 'S', 'T', 0x00, 0xA4, 0x01};
  T.insert(T.end(), Tail.begin(), Tail.end());
  // The header keeps the table length at offset 4, and it has to cover the tail for the tail to
  // count as part of the table.
  T[4] = uint8_t(T.size());
  T[5] = uint8_t(T.size() >> 8);
  Bytes Before = T;
  size_t Pss = Find(T, "\x08_PSS");
  // The name (5 bytes), the package opcode, two length bytes and the entry count make 9. An entry
  // is a 3-byte package header plus six 5-byte DWords, 33 in all.
  size_t PackageEnd = Pss + 9 + 16 * 33;

  EFI_STATUS Status = EFI_ABORTED;
  AsDriver([&] { Status = PatchPss(T.data()); });
  ASSERT_EQ(Status, EFI_SUCCESS);

  EXPECT_EQ(Length(T), Before.size() - 198);
  // Two length bytes, the count and 10 * 33 give 333 = 0x14D. The low nibble D goes into the first
  // byte beside 0x40, the remaining 0x14 into the second.
  EXPECT_EQ(T[Pss + 6], 0x4D);
  EXPECT_EQ(T[Pss + 7], 0x14);
  EXPECT_EQ(T[Pss + 8], 10);
  size_t NewEnd = Pss + 9 + 10 * 33;
  EXPECT_TRUE(std::equal(Before.begin() + PackageEnd, Before.end(), T.begin() + NewEnd));
  size_t ScopeField = FindScope(T) + 1;
  uint32_t ScopeLength = (T[ScopeField] & 0x0F) | T[ScopeField + 1] << 4;
  // A package length counts from its own first byte. The setup left the scope's length alone when
  // it added the tail, yet the patched scope must reach the new end of the table.
  EXPECT_EQ(ScopeLength, Length(T) - ScopeField);
  EXPECT_EQ(PssRows(T).size(), 10u);
  EXPECT_EQ(gCoreTune.PStateRatioList[0], 10);
}

struct FrequencyCase {
  const char* Name;
  uint64_t Lfm, Mnt;
  std::vector<uint16_t> Ratios;
  bool Turbo;
  unsigned Entry;  // 0-based
  uint32_t Frequency, Control, Status;
};

// In the second case 800 / 14 is 57 in whole numbers, and one less, 56, times 14 gives 784 MHz.
// With a maximum of 200 and a lowest mode of 1 the quotient 100 / 200 is already 0, so taking one
// off would wrap.
TEST_F(AcpiTablesTest, EntryValuesFollowTurboAndTheLowestFrequencyMode) {
  const FrequencyCase Cases[] = {
      {"turbo entry reads as max non-turbo + 1 MHz", 8, 34, {38, 34, 32}, true, 0, 3401, 0x2600, 0x2600},
      {"below LFM: multiples of the max non-turbo ratio", 8, 14, {14, 10, 7}, false, 2, 784, 0x700, 0x800},
      {"at LFM: plain ratio", 8, 14, {14, 10, 8}, false, 2, 800, 0x800, 0x800},
      {"without turbo the first entry is plain", 8, 34, {34, 30}, false, 0, 3400, 0x2200, 0x2200},
      {"a zero max non-turbo ratio does not divide", 8, 0, {14, 7}, false, 1, 700, 0x700, 0x800},
      {"a quotient of zero does not wrap", 1, 200, {14, 0}, false, 1, 0, 0x000, 0x100},
  };
  for (const FrequencyCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Platform.reset();
    PrepareDriver(PmfPStates | (C.Turbo ? uint32_t(PmfTurbo) : 0u), C.Ratios);
    SetPlatformInfo(C.Lfm, C.Mnt);
    Bytes T = CompiledTable("Cpu0Ist");
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = PatchPss(T.data()); });
    ASSERT_EQ(Status, EFI_SUCCESS);
    auto Rows = PssRows(T);
    ASSERT_EQ(Rows.size(), C.Ratios.size());
    EXPECT_EQ(Rows[C.Entry][0], C.Frequency);
    EXPECT_EQ(Rows[C.Entry][4], C.Control);
    EXPECT_EQ(Rows[C.Entry][5], C.Status);
  }
}

TEST_F(AcpiTablesTest, MalformedCpu0IstIsRefusedWithoutWritingOutsideIt) {
  struct Case {
    const char* Name;
    void (*Damage)(Bytes& T, size_t Pss, size_t Scope);
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"no CPU0 scope", [](Bytes& T, size_t, size_t Scope) { T[Scope + 9] = 'X'; }, EFI_NOT_FOUND},
      {"_PSS with 15 entries", [](Bytes& T, size_t Pss, size_t) { T[Pss + 8] = 15; }, EFI_INVALID_PARAMETER},
      {"_PSS PkgLength not 531", [](Bytes& T, size_t Pss, size_t) { T[Pss + 6] = 0x44; }, EFI_INVALID_PARAMETER},
      {"_PSS entry not six DWords", [](Bytes& T, size_t Pss, size_t) { T[Pss + 9 + 33 * 7 + 3] = 0x0B; },
       EFI_INVALID_PARAMETER},
      {"table ends inside the _PSS package",
       [](Bytes& T, size_t Pss, size_t) {
         // 100 bytes from the name leave 91 after the 9 leading ones, so the table stops inside
         // the third 33-byte entry.
         uint32_t L = uint32_t(Pss + 100);
         std::memcpy(T.data() + 4, &L, 4);
       },
       EFI_INVALID_PARAMETER},
      {"table ends inside the scope name",
       [](Bytes& T, size_t, size_t Scope) {
         uint32_t L = uint32_t(Scope + 11);
         std::memcpy(T.data() + 4, &L, 4);
       },
       EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Platform.reset();
    // Four states against sixteen entries: a patch that went ahead would move bytes by 12 * 33 =
    // 396 and fail the comparison below.
    PrepareDriver(PmfPStates, std::vector<uint16_t>(kTurboRatios.begin(), kTurboRatios.begin() + 4));
    Bytes T = CompiledTable("Cpu0Ist");
    size_t Pss = Find(T, "\x08_PSS");
    size_t Scope = FindScope(T);
    C.Damage(T, Pss, Scope);
    // Read after the damage, because two of the cases shorten the declared length.
    uint32_t Declared = Length(T);
    // The table as a pool buffer of exactly its declared length: a write past it hits the red zone.
    void* Buffer = nullptr;
    ASSERT_EQ(Platform->Core().Allocate(EfiBootServicesData, Declared, &Buffer), EFI_SUCCESS);
    std::memcpy(Buffer, T.data(), Declared);
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = PatchPss(static_cast<uint8_t*>(Buffer)); });
    EXPECT_EQ(Status, C.Expected);
    if (Status == EFI_INVALID_PARAMETER) {
      EXPECT_EQ(std::memcmp(Buffer, T.data(), Declared), 0) << "a refused _PSS must not be moved or written";
    }
    Platform->Core().Free(Buffer);
    // Checked after the free, so faults recorded by the free count too. The message with front()
    // is evaluated only on failure, when the list is not empty.
    EXPECT_TRUE(Platform->Faults().empty()) << Platform->Faults().front();
  }
}

}  // namespace
}  // namespace coretune_test
