// The P-state table: ratios and milliwatts of the built and the fallback
// tables, the power formula at its edges, and the fitting of the Config TDP
// ratios into the table.
#include <cstring>

#include "coretune/registers.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

// Fixture for the table builders, preset to an 84 W part with ratios 34 to 8 and turbo 38; tests
// change the ratios through SetRatios before building.
class PStateTableTest : public CoreTuneFixture {
 protected:
  void SetUp() override {
    CoreTuneFixture::SetUp();
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    Nvs()->CpuSignature = 0x306C3;
    gCoreTune.PackageTdpWatts = 84;
    SetRatios(34, 8, 38, true);
  }
  // Assigns the whole flag word, so any other feature flag set earlier is lost.
  void SetRatios(uint16_t Max, uint16_t Min, uint16_t Turbo, bool TurboOn) {
    gCoreTune.MaxNonTurboRatio = Max;
    gCoreTune.MinRatio = Min;
    gCoreTune.MaxTurboRatio = Turbo;
    Nvs()->PmFeatureFlags = TurboOn ? PmfTurbo : 0;
  }
  PStateTable& Table() { return gCoreTune.PStates; }
  // Reads only as many entries as the header counts, so leftovers behind the last state are not
  // seen.
  std::vector<uint16_t> Ratios() const {
    std::vector<uint16_t> R;
    for (unsigned I = 0; I < gCoreTune.PStates.Header.Count; ++I) R.push_back(gCoreTune.PStates.Entries[I].Ratio);
    return R;
  }
  // Appends at the current count and raises it. There is no check for room, so a test may add at
  // most the three levels the area holds.
  void AddLevel(uint8_t TarRatio) { Nvs()->CtdpLevel[Nvs()->CtdpLevelCount++].TarRatio = TarRatio; }
};

// The ratios are spread evenly and rounded to the nearest. Without turbo, 34 to 8 takes 15 steps
// of 26 / 15 = 1.73: 34, 32.27, 30.53 and so on become 34, 32, 31. With turbo the first entry is
// the turbo ratio and 14 steps remain. A range narrower than that gives one state per ratio, and a
// single ratio still gives two entries.
TEST_F(PStateTableTest, BuiltTables) {
  struct Case {
    const char* Name;
    uint16_t Max, Min, Turbo;
    bool TurboOn;
    std::vector<uint16_t> Ratios;
  } Cases[] = {
      {"34 to 8 with turbo 38", 34, 8, 38, true, {38, 34, 32, 30, 28, 27, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8}},
      {"34 to 8 without turbo", 34, 8, 38, false, {34, 32, 31, 29, 27, 25, 24, 22, 20, 18, 17, 15, 13, 11, 10, 8}},
      {"20 to 12 without turbo", 20, 12, 0, false, {20, 19, 18, 17, 16, 15, 14, 13, 12}},
      {"20 to 12 with turbo 24", 20, 12, 24, true, {24, 20, 19, 18, 17, 16, 15, 14, 13, 12}},
      {"12 only, without turbo", 12, 12, 0, false, {12, 12}},
      {"12 only, with turbo 14", 12, 12, 14, true, {14, 12}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Table() = {};
    SetRatios(C.Max, C.Min, C.Turbo, C.TurboOn);
    ASSERT_EQ(BuildPStateTable(&Table(), PStateMaxEntries), EFI_SUCCESS);
    EXPECT_EQ(Ratios(), C.Ratios);
    EXPECT_EQ(Table().Header.Signature, 0x306C3u);
    EXPECT_EQ(Table().Header.MaxRatio, C.TurboOn ? C.Turbo : C.Max);
    for (unsigned I = 0; I < Table().Header.Count; ++I) {
      SCOPED_TRACE(I);
      const PStateEntry& E = Table().Entries[I];
      EXPECT_EQ(E.Index, I);
      // The turbo entry carries the nominal package power, not the formula's result for its higher
      // ratio; with turbo on, the maximum non-turbo state behind it carries the same 84000 mW.
      bool Nominal = I == 0 || (C.TurboOn && I == 1);
      EXPECT_EQ(E.Power, Nominal ? 84000u : StatePower(E.Ratio));
    }
  }
}

// Ratio 32 by hand: 32 / 34 is cut to 0.94, the voltage factor 1 - 2 / 176 is cut to 0.9886 and
// squared, and 84000 times both gives 77169.
TEST_F(PStateTableTest, PowersOfThe84WattPart) {
  ASSERT_EQ(BuildPStateTable(&Table(), PStateMaxEntries), EFI_SUCCESS);
  struct Case {
    uint16_t Ratio;
    uint32_t Milliwatts;
  } Cases[] = {{34, 84000}, {32, 77169}, {30, 70587}, {27, 61182}, {8, 14031}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Ratio);
    EXPECT_EQ(StatePower(C.Ratio), C.Milliwatts);
    // Entry 0 is left out because it holds the nominal power whatever its ratio.
    for (const PStateEntry& E : Table().Entries)
      if (E.Ratio == C.Ratio && E.Index != 0) {
        EXPECT_EQ(E.Power, C.Milliwatts);
      }
  }
}

// The voltage factor reaches 0 at 176 ratio steps below the maximum and stays
// there; a part reporting no maximum non-turbo ratio gets power 0, not a trap.
TEST_F(PStateTableTest, StatePowerStaysDefinedForAnyRatios) {
  struct Case {
    const char* Name;
    uint16_t Max, Ratio;
    uint32_t Milliwatts;
  } Cases[] = {
      {"176 steps below", 200, 24, 0},         {"190 steps below", 200, 10, 0},  {"255 steps below", 255, 0, 0},
      {"no maximum non-turbo ratio", 0, 8, 0}, {"no maximum, ratio 0", 0, 0, 0},
  };
  // The large wattage keeps the last check meaningful: 175 steps down the factor is about 0.0056,
  // and 84 W * 0.12 * 0.0056 squared would be cut to 0 mW, while 65535 W leaves about 246.
  gCoreTune.PackageTdpWatts = 65535;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    gCoreTune.MaxNonTurboRatio = C.Max;
    EXPECT_EQ(StatePower(C.Ratio), C.Milliwatts);
  }
  // One step short of 176 the factor is still positive.
  gCoreTune.MaxNonTurboRatio = 200;
  EXPECT_GT(StatePower(25), 0u);
}

TEST_F(PStateTableTest, MinimumAboveMaximumIsRefusedAndTheFallbackHoldsBoth) {
  SetRatios(12, 13, 14, true);
  Table().Header.Count = 0;
  EXPECT_EQ(BuildPStateTable(&Table(), PStateMaxEntries), EFI_INVALID_PARAMETER);
  // A refused build must leave the count at 0, which SetupPStates relies on when it turns to the
  // fallback.
  EXPECT_EQ(Table().Header.Count, 0);
  EXPECT_EQ(BuildPStateTable(&Table(), 0), EFI_INVALID_PARAMETER);

  BuildFallbackPStateTable(&Table());
  EXPECT_EQ(Table().Header.Count, 2);
  EXPECT_EQ(Table().Header.MaxRatio, 12);
  EXPECT_EQ(Table().Header.Signature, 0x306C3u);
  // The maximum comes first and the minimum second, even though the minimum is the larger here.
  EXPECT_EQ(Ratios(), (std::vector<uint16_t>{12, 13}));
  EXPECT_EQ(Table().Entries[0].Power, 84000u);
  EXPECT_EQ(Table().Entries[1].Index, 1u);
  // 13 / 12 is cut to 1.083 and the squared voltage factor to 1.011; 84000 times both gives 91972.
  EXPECT_EQ(Table().Entries[1].Power, 91972u);
}

TEST_F(PStateTableTest, FallbackKeepsOneMoreDecimal) {
  BuildFallbackPStateTable(&Table());
  EXPECT_EQ(Ratios(), (std::vector<uint16_t>{34, 8}));
  // Here 8 / 34 is kept as 0.235 and the squared factor as 0.726, giving 14331; StatePower cuts
  // the quotient to 0.23.
  EXPECT_EQ(Table().Entries[1].Power, 14331u);  // StatePower(8) gives 14031
}

TEST_F(PStateTableTest, FallbackWithoutMaximumNonTurboRatioDoesNotTrap) {
  // A maximum of 0 would be the divisor in the power formula; the second state must get power 0
  // instead.
  SetRatios(0, 8, 0, false);
  BuildFallbackPStateTable(&Table());
  EXPECT_EQ(Ratios(), (std::vector<uint16_t>{0, 8}));
  EXPECT_EQ(Table().Entries[1].Power, 0u);
}

TEST_F(PStateTableTest, LoweredMinimumMarksTheStateAboveIt) {
  SetRatios(20, 11, 0, false);
  // A marker no build would produce, so an unwanted write to the index shows.
  Nvs()->PStateLimitIndex = 0xEE;
  ASSERT_EQ(BuildPStateTable(&Table(), PStateMaxEntries), EFI_SUCCESS);
  EXPECT_EQ(Nvs()->PStateLimitIndex, 0xEE);  // only with the brand-string rule

  gCoreTune.MinRatioLowered = 1;
  ASSERT_EQ(BuildPStateTable(&Table(), PStateMaxEntries), EFI_SUCCESS);
  EXPECT_EQ(Table().Entries[8].Ratio, 12);
  // 20 to 11 gives ten states, with 11 at index 9; the marked state is 12, one above it.
  EXPECT_EQ(Nvs()->PStateLimitIndex, 8);
}

// A level's ratio is its activation ratio plus one, and PStateIndex is the slot where that ratio
// ends up. For activation 31 the ratio is 32: 31 takes over slot 2, 32 moves into slot 1 in place
// of 34, and the index is 1.
TEST_F(PStateTableTest, ConfigTdpRatiosBecomeStates) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> TarRatios;
    std::vector<uint16_t> Ratios;
    std::vector<uint8_t> Indexes;
  } Cases[] = {
      {"ratio 27 exists: activation 26 replaces it, 27 replaces 28",
       {26},
       {38, 34, 32, 30, 27, 26, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8},
       {4}},
      {"activation just below the nominal ratio replaces the third entry",
       {33},
       {38, 34, 33, 30, 28, 27, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8},
       {1}},
      {"activation between the last two entries is not inserted",
       {9},
       {38, 34, 32, 30, 28, 27, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8},
       {14}},
      {"the ratio takes the slot above its activation",
       {31},
       {38, 32, 31, 30, 28, 27, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8},
       {1}},
      {"two levels", {33, 21}, {38, 34, 33, 30, 28, 27, 25, 22, 21, 19, 17, 15, 14, 12, 10, 8}, {1, 7}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::memset(Nvs()->CtdpLevel, 0, sizeof Nvs()->CtdpLevel);
    // AddLevel appends at this count, so it has to be zero before the levels of the next row go
    // in.
    Nvs()->CtdpLevelCount = 0;
    for (uint8_t T : C.TarRatios) AddLevel(T);
    Table() = {};
    ASSERT_EQ(BuildPStateTable(&Table(), PStateMaxEntries), EFI_SUCCESS);
    // Alignment rewrites the table in place, so the copy is needed to tell replaced entries from
    // untouched ones.
    PStateTable Before = Table();
    AlignPStatesWithCtdp(&Table());
    EXPECT_EQ(Ratios(), C.Ratios);
    for (unsigned I = 0; I < C.Indexes.size(); ++I) EXPECT_EQ(Nvs()->CtdpLevel[I].PStateIndex, C.Indexes[I]) << I;
    for (unsigned I = 0; I < Table().Header.Count; ++I) {
      SCOPED_TRACE(I);
      const PStateEntry& E = Table().Entries[I];
      EXPECT_EQ(E.Index, I);
      // Only a replaced entry gets a newly computed power; the others keep theirs, including the
      // nominal power of the turbo entry.
      if (E.Ratio != Before.Entries[I].Ratio)
        EXPECT_EQ(E.Power, StatePower(E.Ratio));
      else
        EXPECT_EQ(E.Power, Before.Entries[I].Power);
    }
    EXPECT_EQ(Table().Header.MaxRatio, 38);
  }
}

// Without turbo the header stands in front of entry 0; a level whose ratio is
// the header's gets the index of the highest state, 0.
TEST_F(PStateTableTest, HeaderInFrontOfTheFirstEntryGivesIndex0) {
  Nvs()->PmFeatureFlags = 0;
  gCoreTune.MaxNonTurboRatio = 40;
  Table() = {};
  Table().Header = {0x306C3, 40, 4};
  const uint16_t Custom[] = {38, 36, 30, 20};
  for (unsigned I = 0; I < 4; ++I) Table().Entries[I] = {I, Custom[I], 0};
  // Activation 39 means ratio 40, which only the header holds. 39 itself replaces 36 in slot 1,
  // and entry 0 keeps 38.
  AddLevel(39);
  Nvs()->CtdpLevel[0].PStateIndex = 0xEE;
  AlignPStatesWithCtdp(&Table());
  EXPECT_EQ(Ratios(), (std::vector<uint16_t>{38, 39, 30, 20}));
  EXPECT_EQ(Nvs()->CtdpLevel[0].PStateIndex, 0);
}

TEST_F(PStateTableTest, AlignmentUsesAtMostTheThreeNvsLevels) {
  ASSERT_EQ(BuildPStateTable(&Table(), PStateMaxEntries), EFI_SUCCESS);
  AddLevel(33);
  AddLevel(26);
  AddLevel(9);
  // Set after the levels are added, because AddLevel uses the count as its index.
  Nvs()->CtdpLevelCount = 5;  // more than the area holds
  auto* Bytes = reinterpret_cast<uint8_t*>(Nvs());
  // The bytes from C3MwaitHint to the end of the area are filled with a marker, so a write there
  // by a fourth or fifth level would be seen.
  for (size_t I = offsetof(PmNvsArea, C3MwaitHint); I < sizeof(PmNvsArea); ++I) Bytes[I] = 0xEE;
  AlignPStatesWithCtdp(&Table());
  // The third level, activation 9, is still handled: its ratio 10 stands at index 14.
  EXPECT_EQ(Nvs()->CtdpLevel[2].PStateIndex, 14);
  for (size_t I = offsetof(PmNvsArea, C3MwaitHint); I < sizeof(PmNvsArea); ++I) EXPECT_EQ(Bytes[I], 0xEE) << I;
}

}  // namespace
}  // namespace coretune_test
