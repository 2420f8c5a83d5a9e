// The processor SSDTs: _PSS rewriting, the CpuSsdt addresses, loading and
// installing from the firmware-volume file, the FADT's C3 latency, and what
// the ACPI tools make of the patched tables.
#include "coretune/acpi_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "generated/dxe_driver_images.h"
#include "sim/platform/acpi.h"
#include "sim/platform/ffs.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/pm_policy.h"
#include "tests/common/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// SsdtFile gives its files this name, and LoadAcpiTables finds them by it; with another value the
// tests that build their own volume would all end in EFI_NOT_FOUND.
constexpr EFI_GUID kSsdtFile = {0xC38FB0E2, 0x0C43, 0x49C9, {0xB5, 0x44, 0x9B, 0x17, 0xAA, 0x4D, 0xCB, 0xA3}};

// The P-state table the default board builds with turbo: ratios 38, 34, 32, ..., 8.
const std::vector<uint16_t> kTurboRatios = {38, 34, 32, 30, 28, 27, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8};

// A file that cannot be opened gives an empty vector, not an error, so callers have to check the
// size.
Bytes ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

Bytes CompiledTable(const std::string& Name) {
  Bytes T = ReadFile(fs::path(FW_BINARY_DIR) / "coretune" / "acpi" / (Name + ".aml"));
  // 36 bytes is the size of the common ACPI table header. The check does not stop the test, it
  // only names the table that was not built.
  EXPECT_GE(T.size(), 36u) << Name << ".aml not built";
  return T;
}

// Tables are little-endian. The top byte is widened before its shift because a promoted int would
// be shifted into its sign bit: 00 00 00 80 reads as 0x80000000.
uint32_t Get32(const uint8_t* P) { return P[0] | P[1] << 8 | P[2] << 16 | uint32_t(P[3]) << 24; }
uint16_t Get16(const uint8_t* P) { return uint16_t(P[0] | P[1] << 8); }
// The header keeps the table's length at offset 4. This is the declared length, which can differ
// from T.size() once a table has been patched or damaged.
uint32_t Length(const Bytes& T) { return Get32(T.data() + 4); }

// Returns an offset into T, or npos. From must not lie beyond the end. A pattern given as a plain
// literal ends at its first zero byte, so one that contains a zero needs an explicit length.
size_t Find(const Bytes& T, const std::string& Pattern, size_t From = 0) {
  Bytes P(Pattern.begin(), Pattern.end());
  auto It = std::search(T.begin() + From, T.end(), P.begin(), P.end());
  return It == T.end() ? std::string::npos : size_t(It - T.begin());
}

// The Scope(\_PR.CPU0) opcode (the External declaring CPU0 carries the same name).
size_t FindScope(const Bytes& T) {
  // The name is ten bytes: the root character, the dual-name prefix 0x2E and two four-letter
  // segments. In the Scope it follows the opcode 0x10 and a two-byte package length, so the opcode
  // lies three bytes before the match.
  const std::string Name("\x5C\x2E_PR_CPU0", 10);
  for (size_t P = Find(T, Name); P != std::string::npos; P = Find(T, Name, P + 1))
    if (P >= 3 && T[P - 3] == 0x10) return P - 3;
  return std::string::npos;
}

// Standard error is joined to the output so that a failed expectation can show the tool's own
// messages. The exit status is dropped: callers judge a run by its text or by the files it leaves.
std::string RunTool(const std::string& Command) {
  std::string Out;
  FILE* Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return Out;
  std::array<char, 4096> Chunk;
  size_t N;
  while ((N = fread(Chunk.data(), 1, Chunk.size(), Pipe)) > 0) Out.append(Chunk.data(), N);
  pclose(Pipe);
  return Out;
}

// Holds one board and the driver state on it. A test may call MakeBoard for a special profile,
// then PrepareDriver, then change registers with SetPlatformInfo and run a routine through
// AsDriver or Load. ExpectNoLeaksOrFaults comes last because it ends the boot. A test that loops
// over cases needs a new board for each, by MakeBoard or by resetting Platform.
class AcpiTablesTest : public ::testing::Test {
 protected:
  // The default board with the processor SSDT file in its volume; Extra adds profile keys.
  void MakeBoard(const std::string& Extra = "", bool WithFile = true) {
    // The outer array lists volumes and the inner one the files of a volume, so "[]" is a board
    // without volumes. Extra is pasted in just before the closing brace and therefore has to start
    // with a comma, as in , "policy": {...}.
    std::string Volumes = WithFile ? R"([[{"ffs": "@build/firmware/CoreTuneSsdt.ffs"}]])" : "[]";
    Platform = simtest::MakePlatform(R"({"name": "acpi-test", "extends": "desktop-306c3", "firmware_volumes": )" +
                                     Volumes + Extra + "}");
  }

  // Driver state as the start-up sequence leaves it before the ACPI step.
  void PrepareDriver(uint32_t Flags, const std::vector<uint16_t>& Ratios = kTurboRatios) {
    // A board made earlier is kept, so a test can shape it first; after Platform.reset() this line
    // builds the default one again.
    if (!Platform) MakeBoard();
    auto& Core = Platform->Core();
    sim::LoadedDriver Driver = Platform->LoadDriver(CoreTuneDxeImage);
    Image = Driver.Handle;
    Platform->KeepDriverServices(Driver);
    sim::PmPolicyRecords* Policy = sim::FindPmPolicy(*Platform);
    ASSERT_NE(Policy, nullptr);
    gCoreTune.Policy = Policy->Protocol;
    gCoreTune.Config = Policy->Config;
    void* Area = nullptr;
    ASSERT_EQ(Core.Allocate(EfiACPIMemoryNVS, sizeof(PmNvsArea), &Area), EFI_SUCCESS);
    // The area is zeroed before the flags go in, so every other field starts from zero.
    // NvsRecord.Area must be set before Nvs() is used below, since Nvs() just returns it.
    std::memset(Area, 0, sizeof(PmNvsArea));
    NvsRecord.Area = static_cast<PmNvsArea*>(Area);
    gCoreTune.NvsProtocol = &NvsRecord;
    Nvs()->PmFeatureFlags = Flags;
    gCoreTune.AcpiTable = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(Core.Find(EFI_ACPI_TABLE_PROTOCOL_GUID));
    SetPStates(Ratios);
  }

  void SetPStates(const std::vector<uint16_t>& Ratios) {
    // Clearing the whole table first keeps entries of an earlier, longer list from staying behind
    // the new count.
    gCoreTune.PStates = {};
    for (size_t I = 0; I < Ratios.size(); ++I) {
      gCoreTune.PStates.Entries[I].Index = uint32_t(I);
      gCoreTune.PStates.Entries[I].Ratio = Ratios[I];
      // Gives each state its own power, falling by 5000 a step from 90000 to 15000 for the
      // sixteenth, so a row written in the wrong place shows up in the comparison. A list of more
      // than 19 states would wrap below zero.
      gCoreTune.PStates.Entries[I].Power = 90000 - 5000 * uint32_t(I);
    }
    gCoreTune.PStates.Header.Count = uint16_t(Ratios.size());
    // The count is kept in two places, and both are set so that they agree whichever one a routine
    // reads.
    gCoreTune.PStateCount = uint16_t(Ratios.size());
  }

  // MSR 0xCE with the lowest frequency mode and maximum non-turbo ratios.
  void SetPlatformInfo(uint64_t Lfm, uint64_t Mnt) {
    sim::Board& B = Platform->TheBoard();
    for (unsigned T = 0; T < B.ThreadCount(); ++T) {
      uint64_t V = B.PeekMsr(T, MSR_PLATFORM_INFO);
      // Only bits 40-47 (Lfm) and 8-15 (Mnt) are replaced and the rest of the register stays. With
      // 8 and 34 the two fields together are 0x080000002200. Values above 255 would run into the
      // neighbouring bits.
      V = (V & ~0x0000FF000000FF00ull) | Lfm << 40 | Mnt << 8;
      B.PokeMsr(T, MSR_PLATFORM_INFO, V);
    }
  }

  template <class Fn>
  void AsDriver(Fn&& F) {
    // The name given here becomes the owner of what the routine allocates, and it is the name the
    // leak checks look for.
    Platform->RunAs("CoreTuneDxe", F);
  }

  EFI_STATUS Load() {
    // Starts from an error so that a routine that was never run cannot pass for a success.
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = LoadAcpiTables(); });
    return Status;
  }

  PmNvsArea* Nvs() { return NvsRecord.Area; }
  sim::AcpiTables& Acpi() { return *Platform->Find<sim::AcpiTables>(); }

  // Returns the first match in the order of the list, or null. SSDTs share one signature, so the
  // OEM table ID tells them apart.
  const sim::AcpiTable* InstalledSsdt(const std::string& Id) {
    for (const sim::AcpiTable* T : Acpi().Installed())
      if (T->Signature() == "SSDT" && T->OemTableId() == Id) return T;
    return nullptr;
  }

  // SSDTs are listed by OEM table ID and other tables by signature. The order of the list is kept,
  // and the tests compare it too.
  std::vector<std::string> InstalledIds() {
    std::vector<std::string> Ids;
    for (const sim::AcpiTable* T : Acpi().Installed())
      Ids.push_back(T->Signature() == "SSDT" ? T->OemTableId() : T->Signature());
    return Ids;
  }

  // Boot-services buffers of the driver still live, and the board's faults.
  void ExpectNoLeaksOrFaults() {
    for (auto& [Address, B] : Platform->Core().LiveBuffers()) {
      if (B.Owner == "CoreTuneDxe") {
        // The PmNvsArea and the tables loaded at run time must outlast the boot, so their two
        // memory types are allowed to remain. A buffer of another type should have been freed by
        // the driver.
        EXPECT_TRUE(B.Type == EfiACPIMemoryNVS || B.Type == EfiReservedMemoryType)
            << "buffer of type " << B.Type << ", " << B.Size << " bytes left behind";
      }
    }
    Platform->FinishBoot();
    // The message is only evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(Platform->Faults().empty()) << Platform->Faults().front();
  }

  // The _PSS values of the table as six-value rows.
  static std::vector<std::array<uint32_t, 6>> PssRows(const Bytes& T) {
    // P is the offset of the name opcode 0x08. After it come four letters, the package opcode and
    // a two-byte length, then the number of entries at P + 8 and the first entry at P + 9. Without
    // a _PSS the result is empty.
    size_t P = Find(T, "\x08_PSS");
    std::vector<std::array<uint32_t, 6>> Rows;
    if (P == std::string::npos) return Rows;
    for (unsigned I = 0; I < T[P + 8]; ++I) {
      std::array<uint32_t, 6> Row;
      // An entry takes 33 bytes: three of package header, then six values of one prefix byte and
      // four data bytes. The first value's data is thus at offset 4 and the next ones 5 apart; the
      // last value of the second entry is at P + 9 + 33 + 4 + 25 = P + 71.
      for (unsigned V = 0; V < 6; ++V) Row[V] = Get32(T.data() + P + 9 + 33 * I + 4 + 5 * V);
      Rows.push_back(Row);
    }
    return Rows;
  }

  std::unique_ptr<sim::Platform> Platform;
  EFI_HANDLE Image = nullptr;
  // gCoreTune.NvsProtocol points at this member after PrepareDriver, so it has to live as long as
  // routines of the driver are called. After BootDriver it only repeats the address of the
  // driver's own area.
  PmNvsAreaProtocol NvsRecord{};
};

// ---- PatchPss ------------------------------------------------------------------------------

TEST_F(AcpiTablesTest, SixteenStatesKeepTheTableSizeAndFillEveryEntry) {
  // The compiled table has room for exactly sixteen entries, so with sixteen states nothing has to
  // move: the length of the table and the two length bytes of the scope must come out as they
  // were.
  PrepareDriver(PmfPStates | PmfTurbo);
  SetPlatformInfo(8, 34);
  Bytes Original = CompiledTable("Cpu0Ist");
  Bytes T = Original;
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
    // With turbo the first entry does not show its ratio of 38 but the maximum non-turbo frequency
    // plus 1 MHz: 34 * 100 + 1 = 3401. The others are ratio times 100, such as 3400 for the
    // second.
    uint32_t Frequency = I == 0 ? 3401 : R * 100;
    EXPECT_EQ(Rows[I], (std::array<uint32_t, 6>{Frequency, 90000 - 5000 * I, 10, 10, R << 8, std::max(R, 8u) << 8}));
  }
  // The list holds the number of states in element 0 and the ratios from element 1 on.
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
  // A complete AML method: opcode 0x14, a length of 8 that counts itself, the name TEST, a flags
  // byte, and a return of One. The bytes that move are thus real code that a reader of the table
  // could parse.
  Bytes Tail = {0x14, 0x08, 'T', 'E', 'S', 'T', 0x00, 0xA4, 0x01};
  T.insert(T.end(), Tail.begin(), Tail.end());
  // The declared length must take in the tail, or the patch would not see these bytes as part of
  // the table. Two bytes are enough for a table below 64 KiB.
  T[4] = uint8_t(T.size());
  T[5] = uint8_t(T.size() >> 8);
  Bytes Before = T;
  size_t Pss = Find(T, "\x08_PSS");
  size_t PackageEnd = Pss + 9 + 16 * 33;

  EFI_STATUS Status = EFI_ABORTED;
  AsDriver([&] { Status = PatchPss(T.data()); });
  ASSERT_EQ(Status, EFI_SUCCESS);

  // Six of the sixteen entries go, and 6 * 33 = 198. Only the declared length shrinks; the vector
  // keeps its size.
  EXPECT_EQ(Length(T), Before.size() - 198);
  // A two-byte AML length keeps its low four bits in the first byte and the next eight in the
  // second: 0x4D, 0x14 is 13 + 0x14 * 16 = 333. That is two length bytes, the count byte and 10 *
  // 33 bytes of entries.
  EXPECT_EQ(T[Pss + 6], 0x4D);
  EXPECT_EQ(T[Pss + 7], 0x14);
  EXPECT_EQ(T[Pss + 8], 10);
  size_t NewEnd = Pss + 9 + 10 * 33;
  EXPECT_TRUE(std::equal(Before.begin() + PackageEnd, Before.end(), T.begin() + NewEnd));
  size_t ScopeField = FindScope(T) + 1;
  uint32_t ScopeLength = (T[ScopeField] & 0x0F) | T[ScopeField + 1] << 4;
  // An AML length counts from its own first byte, hence the offset of the field and not that of
  // the opcode. The scope is expected to reach to the new end of the table, the tail included.
  EXPECT_EQ(ScopeLength, Length(T) - ScopeField);
  EXPECT_EQ(PssRows(T).size(), 10u);
  EXPECT_EQ(gCoreTune.PStateRatioList[0], 10);
}

// One row of the table below: the two ratios for SetPlatformInfo, the states, and what the chosen
// _PSS entry must then hold. Frequency, Control and Status are its values 0, 4 and 5.
struct FrequencyCase {
  const char* Name;
  uint64_t Lfm, Mnt;
  std::vector<uint16_t> Ratios;
  bool Turbo;
  unsigned Entry;  // 0-based
  uint32_t Frequency, Control, Status;
};

TEST_F(AcpiTablesTest, EntryValuesFollowTurboAndTheLowestFrequencyMode) {
  // Control carries the entry's own ratio in bits 8 and up, while Status does not go below the
  // lowest frequency mode: ratio 7 with a minimum of 8 gives 0x700 and 0x800. In the second case
  // the frequency is 784 = 56 * 14, a multiple of the maximum non-turbo ratio, where the plain
  // rule would give 700. The last two cases cover the zero values that this calculation has to
  // survive.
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
    // Without the reset PrepareDriver would keep the previous case's board and its registers.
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
    // A plain function pointer, so the lambdas below cannot capture; they get the offsets of the
    // _PSS name and of the scope's opcode instead.
    void (*Damage)(Bytes& T, size_t Pss, size_t Scope);
    EFI_STATUS Expected;
  };
  // The damage follows the table's layout. Scope + 9 is the C of CPU0, after the opcode, two
  // length bytes and six bytes of name. The length 0x44, 0x21 reads as 532 instead of 531. Offset
  // 3 of an entry is the prefix of its first value, changed from a DWord to a Word. A scope header
  // takes 13 bytes, so a table ending at Scope + 11 cuts its name.
  const Case Cases[] = {
      {"no CPU0 scope", [](Bytes& T, size_t, size_t Scope) { T[Scope + 9] = 'X'; }, EFI_NOT_FOUND},
      {"_PSS with 15 entries", [](Bytes& T, size_t Pss, size_t) { T[Pss + 8] = 15; }, EFI_INVALID_PARAMETER},
      {"_PSS PkgLength not 531", [](Bytes& T, size_t Pss, size_t) { T[Pss + 6] = 0x44; }, EFI_INVALID_PARAMETER},
      {"_PSS entry not six DWords", [](Bytes& T, size_t Pss, size_t) { T[Pss + 9 + 33 * 7 + 3] = 0x0B; },
       EFI_INVALID_PARAMETER},
      {"table ends inside the _PSS package",
       [](Bytes& T, size_t Pss, size_t) {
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
    // Four states instead of sixteen, so a patch that went ahead would have to move bytes and the
    // comparison below would notice.
    PrepareDriver(PmfPStates, std::vector<uint16_t>(kTurboRatios.begin(), kTurboRatios.begin() + 4));
    Bytes T = CompiledTable("Cpu0Ist");
    size_t Pss = Find(T, "\x08_PSS");
    size_t Scope = FindScope(T);
    C.Damage(T, Pss, Scope);
    // Read after the damage, because two of the cases change the length itself.
    uint32_t Declared = Length(T);
    // The table as a pool buffer of exactly its declared length: a write past it hits the red zone.
    void* Buffer = nullptr;
    ASSERT_EQ(Platform->Core().Allocate(EfiBootServicesData, Declared, &Buffer), EFI_SUCCESS);
    std::memcpy(Buffer, T.data(), Declared);
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = PatchPss(static_cast<uint8_t*>(Buffer)); });
    EXPECT_EQ(Status, C.Expected);
    // Here the scope was found and its _PSS turned down, so the whole buffer must still equal the
    // damaged input. For EFI_NOT_FOUND only the status and the board's faults are checked.
    if (Status == EFI_INVALID_PARAMETER) {
      EXPECT_EQ(std::memcmp(Buffer, T.data(), Declared), 0) << "a refused _PSS must not be moved or written";
    }
    Platform->Core().Free(Buffer);
    EXPECT_TRUE(Platform->Faults().empty()) << Platform->Faults().front();
  }
}

// ---- PatchCpuSsdt -----------------------------------------------------------------------------

TEST_F(AcpiTablesTest, SsdtPackageIsPatchedAtEveryOccurrenceAndPnvsOnlyAtTheFirst) {
  PrepareDriver(PmfPStates | PmfMultiThread);
  Bytes T = CompiledTable("CpuSsdt");
  size_t Package = Find(T, "\x08SSDT");
  size_t Region = Find(T, "\x80PNVS");
  ASSERT_NE(Package, std::string::npos);
  ASSERT_NE(Region, std::string::npos);
  // A second package right after the first (the scan stops at the region), a second region at the end.
  ASSERT_LT(Package, Region);
  // A package is 9 bytes of header and four entries of 20, together 89; a region from its 0x80
  // byte to the end of its length word is 14. Both are copied before the first insertion, which
  // shifts the offsets behind it.
  Bytes SecondPackage(T.begin() + Package, T.begin() + Package + 89);
  Bytes SecondRegion(T.begin() + Region, T.begin() + Region + 14);
  size_t Package2 = Package + 89;
  T.insert(T.begin() + Package2, SecondPackage.begin(), SecondPackage.end());
  // The inserted package lies in front of the region, so the region moves up by 89 bytes.
  Region += SecondPackage.size();
  size_t Region2 = T.size();
  T.insert(T.end(), SecondRegion.begin(), SecondRegion.end());
  // The declared length has to cover the added package and region. Otherwise the second region
  // would stay unpatched just for lying outside the table, and the test would prove nothing.
  uint32_t L = uint32_t(T.size());
  std::memcpy(T.data() + 4, &L, 4);

  const uint32_t Addresses[] = {0x11110000, 0x22220000, 0x33330000, 0x44440000};
  const uint32_t Lengths[] = {0x2AB, 0x3C0, 0x1F0, 0x150};
  // The order of the entries within the package. The arrays in gCoreTune are indexed by SsdtId, so
  // the test goes through this list instead of relying on the numbers of the enumeration.
  const SsdtId Order[] = {SsdtCpu0Ist, SsdtApIst, SsdtCpu0Cst, SsdtApCst};
  for (unsigned E = 0; E < 4; ++E) {
    gCoreTune.SsdtAddress[Order[E]] = Addresses[E];
    gCoreTune.SsdtLength[Order[E]] = Lengths[E];
  }
  AsDriver([&] { PatchCpuSsdt(T.data()); });

  for (size_t P : {Package, Package2}) {
    SCOPED_TRACE("package at " + std::to_string(P));
    for (unsigned E = 0; E < 4; ++E) {
      // In an entry the address data starts 11 bytes in and the length data 16 bytes in. Counted
      // from the name opcode that is 20 and 25 for the first entry and 80 and 85 for the fourth.
      EXPECT_EQ(Get32(T.data() + P + 20 + 20 * E), Addresses[E]);
      EXPECT_EQ(Get32(T.data() + P + 25 + 20 * E), Lengths[E]);
    }
  }
  // The region's address field has four bytes, so the pointer is compared as its low 32 bits.
  EXPECT_EQ(Get32(T.data() + Region + 7), uint32_t(reinterpret_cast<uintptr_t>(Nvs())));
  EXPECT_EQ(Get16(T.data() + Region + 12), 83);
  EXPECT_EQ(Get32(T.data() + Region2 + 7), 0x80000000u) << "only the first region is patched";
  // The copied region still has the two values that the compiled table came with, which shows that
  // neither field was touched.
  EXPECT_EQ(Get16(T.data() + Region2 + 12), 0xAA55);
}

TEST_F(AcpiTablesTest, PatternsWhoseFieldsDoNotFitAreNotWritten) {
  PrepareDriver(PmfPStates);
  Bytes Real = CompiledTable("CpuSsdt");
  size_t Package = Find(Real, "\x08SSDT");
  size_t Region = Find(Real, "\x80PNVS");
  // A full package needs 89 bytes. After 30 it ends within the second entry; after 88 only the
  // last byte of the fourth length is missing, so every address would still fit and yet none may
  // be written.
  for (size_t Keep : {size_t(30), size_t(88)}) {
    SCOPED_TRACE("package cut after " + std::to_string(Keep) + " bytes");
    // Header, then a package cut short at the table's end.
    Bytes T(Real.begin(), Real.begin() + 36);
    T.insert(T.end(), Real.begin() + Package, Real.begin() + Package + Keep);
    uint32_t L = uint32_t(T.size());
    std::memcpy(T.data() + 4, &L, 4);
    void* Buffer = nullptr;
    ASSERT_EQ(Platform->Core().Allocate(EfiBootServicesData, L, &Buffer), EFI_SUCCESS);
    std::memcpy(Buffer, T.data(), L);
    // A value that differs from the compiled one, so that a write to the fourth entry would show
    // in the comparison.
    gCoreTune.SsdtAddress[SsdtApCst] = 0x12345678;
    AsDriver([&] { PatchCpuSsdt(static_cast<uint8_t*>(Buffer)); });
    EXPECT_EQ(std::memcmp(Buffer, T.data(), L), 0);
    Platform->Core().Free(Buffer);
  }
  {
    SCOPED_TRACE("region cut before its length");
    Bytes T(Real.begin(), Real.begin() + 36);
    // Starts one byte before the match, at the 0x5B prefix of the region opcode, and stops before
    // offset 12. The address is then complete, and only the length word is missing.
    T.insert(T.end(), Real.begin() + Region - 1, Real.begin() + Region + 12);
    uint32_t L = uint32_t(T.size());
    std::memcpy(T.data() + 4, &L, 4);
    void* Buffer = nullptr;
    ASSERT_EQ(Platform->Core().Allocate(EfiBootServicesData, L, &Buffer), EFI_SUCCESS);
    std::memcpy(Buffer, T.data(), L);
    AsDriver([&] { PatchCpuSsdt(static_cast<uint8_t*>(Buffer)); });
    EXPECT_EQ(std::memcmp(Buffer, T.data(), L), 0);
    Platform->Core().Free(Buffer);
  }
  EXPECT_TRUE(Platform->Faults().empty()) << Platform->Faults().front();
}

TEST(AcpiChecksumTest, SetTableChecksumMakesTheTableSumToZero) {
  Bytes T = CompiledTable("ApIst");
  // Offset 9 is the checksum byte of the header. A stale value there and a changed byte in the
  // body make sure that the sum is worked out anew and the compiled checksum cannot pass by luck.
  T[9] = 0x5A;
  T[40] ^= 0xFF;
  SetTableChecksum(T.data(), uint32_t(T.size()), 9);
  uint8_t Sum = 0;
  // The sum is cut to eight bits at each step, as ACPI asks for a table whose bytes add up to zero
  // modulo 256.
  for (uint8_t B : T) Sum = uint8_t(Sum + B);
  EXPECT_EQ(Sum, 0);
  Bytes Before = T;
  SetTableChecksum(T.data(), 36, 36);  // an offset outside the table is not written
  EXPECT_EQ(T, Before);
}

// ---- LoadAcpiTables ----------------------------------------------------------------------------

TEST_F(AcpiTablesTest, MultiThreadKeepsRunTimeTablesInReservedMemoryAndPatchesTheirAddresses) {
  // With several threads the ApIst and both _CST tables are not installed. They stay in memory for
  // CpuSsdt to load later, so the test follows the addresses in its package to the copies.
  PrepareDriver(PmfPStates | PmfTurbo | PmfMultiThread | PmfC1 | PmfC3 | PmfTStates);
  SetPlatformInfo(8, 34);
  ASSERT_EQ(Load(), EFI_SUCCESS);

  EXPECT_EQ(InstalledIds(), (std::vector<std::string>{"Cpu0Ist", "CpuSsdt", "Cpu0Tst", "ApTst"}));
  const sim::AcpiTable* Ssdt = InstalledSsdt("CpuSsdt");
  ASSERT_NE(Ssdt, nullptr);
  EXPECT_TRUE(Ssdt->ChecksumValid());
  const Bytes& T = Ssdt->Bytes;
  size_t Package = Find(T, "\x08SSDT");
  const char* Ids[] = {"ApIst", "Cpu0Cst", "ApCst"};
  const SsdtId Kept[] = {SsdtApIst, SsdtCpu0Cst, SsdtApCst};
  for (unsigned K = 0; K < 3; ++K) {
    SCOPED_TRACE(Ids[K]);
    // K starts at the package's second entry, as the first belongs to Cpu0Ist, which is installed.
    // The offsets are therefore 20 + 20 and 25 + 20.
    uint32_t Address = Get32(T.data() + Package + 40 + 20 * K);
    uint32_t TableLength = Get32(T.data() + Package + 45 + 20 * K);
    // The simulated memory is the test's own, so an address from the table can be turned back into
    // a pointer. A zero or freed address finds no buffer and ends the test before it is read.
    const sim::PoolBuffer* B = Platform->Core().FindBuffer(reinterpret_cast<void*>(uintptr_t(Address)));
    ASSERT_NE(B, nullptr) << "the package points at no live buffer";
    EXPECT_EQ(B->Type, EfiReservedMemoryType);
    EXPECT_EQ(B->Address, Address);
    EXPECT_EQ(B->Size, TableLength);
    Bytes Copy(reinterpret_cast<uint8_t*>(uintptr_t(Address)),
               reinterpret_cast<uint8_t*>(uintptr_t(Address)) + TableLength);
    EXPECT_EQ(Copy, CompiledTable(Ids[K])) << "the copy is the table as read, checksum included";
    EXPECT_EQ(gCoreTune.Ssdt[Kept[K]], reinterpret_cast<uint8_t*>(uintptr_t(Address)));
  }
  // Cpu0Ist was installed and released: its entry still carries where it lay and its patched length.
  EXPECT_EQ(Get32(T.data() + Package + 25), InstalledSsdt("Cpu0Ist")->Length());
  EXPECT_NE(Get32(T.data() + Package + 20), 0u);
  size_t Region = Find(T, "\x80PNVS");
  EXPECT_EQ(Get32(T.data() + Region + 7), uint32_t(reinterpret_cast<uintptr_t>(Nvs())));
  EXPECT_EQ(Get16(T.data() + Region + 12), 83);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, SingleThreadWithoutCStatesInstallsNoCstButStillPatchesTheAddresses) {
  PrepareDriver(PmfPStates);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(InstalledIds(), (std::vector<std::string>{"Cpu0Ist", "CpuSsdt"}));
  const Bytes& T = InstalledSsdt("CpuSsdt")->Bytes;
  size_t Package = Find(T, "\x08SSDT");
  const char* Ids[] = {"Cpu0Ist", "ApIst", "Cpu0Cst", "ApCst"};
  for (unsigned E = 0; E < 4; ++E) {
    SCOPED_TRACE(Ids[E]);
    // An entry must hold neither the compiled value nor zero, even for the tables that are not
    // kept in this setup.
    EXPECT_NE(Get32(T.data() + Package + 20 + 20 * E), 0x80000000u);
    EXPECT_NE(Get32(T.data() + Package + 20 + 20 * E), 0u);
    // Cpu0Ist is measured as installed, because patching can change its length. The other three
    // must have the length they were compiled with.
    uint32_t Expected = E == 0 ? InstalledSsdt("Cpu0Ist")->Length() : uint32_t(CompiledTable(Ids[E]).size());
    EXPECT_EQ(Get32(T.data() + Package + 25 + 20 * E), Expected);
  }
  // On one thread no table is kept for loading at run time, so no pointer to a copy may remain.
  for (unsigned I = 0; I < SsdtCount; ++I) EXPECT_EQ(gCoreTune.Ssdt[I], nullptr);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, FeatureFlagsAndPolicyChooseTheInstalledTables) {
  struct Case {
    const char* Name;
    uint32_t Flags;
    std::string Policy;
    std::vector<std::string> Expected;
  };
  // Expected gives the tables in the order of their installation: Cpu0Ist and Cpu0Cst come before
  // CpuSsdt, the rest after it. The policy texts begin with a comma because MakeBoard appends them
  // to its profile.
  const Case Cases[] = {
      {"C-states on one thread install Cpu0Cst", PmfPStates | PmfC1 | PmfC6, "", {"Cpu0Ist", "Cpu0Cst", "CpuSsdt"}},
      {"no P-states: Cpu0Ist is not installed", PmfC1, "", {"Cpu0Cst", "CpuSsdt"}},
      {"T-states on one thread: no ApTst", PmfTStates, "", {"CpuSsdt", "Cpu0Tst"}},
      {"Zentrill and CtdpB by policy",
       0,
       R"(, "policy": {"PmFunctionEnables": {"Flags": "0x80000000"}, "PmPowerLimitSettings": {"CtdpAcpiTable": 1}})",
       {"CpuSsdt", "Zentrill", "CtdpB"}},
      {"CtdpAcpiTable other than 1", 0, R"(, "policy": {"PmPowerLimitSettings": {"CtdpAcpiTable": 2}})", {"CpuSsdt"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Makes a new board for each case, with an empty list of installed tables, so nothing carries
    // over from the case before.
    MakeBoard(C.Policy);
    PrepareDriver(C.Flags);
    ASSERT_EQ(Load(), EFI_SUCCESS);
    EXPECT_EQ(InstalledIds(), C.Expected);
    for (const sim::AcpiTable* T : Acpi().Installed()) EXPECT_TRUE(T->ChecksumValid()) << T->OemTableId();
    ExpectNoLeaksOrFaults();
  }
}

TEST_F(AcpiTablesTest, InstallationErrorsReachTheCallerOnlyFromTheLastTable) {
  PrepareDriver(PmfPStates | PmfTStates);
  // The tables go in as Cpu0Ist, CpuSsdt, Cpu0Tst. When the second fails, the third still follows
  // and its success is what Load returns; when the third fails, no later status replaces the
  // error.
  Acpi().FailInstallAt = 2;  // CpuSsdt; Cpu0Tst comes after it
  EXPECT_EQ(Load(), EFI_SUCCESS);
  // A new board also starts with a new count of installations, so 3 again means the third table of
  // this run.
  Platform.reset();
  PrepareDriver(PmfPStates | PmfTStates);
  Acpi().FailInstallAt = 3;  // Cpu0Tst
  EXPECT_EQ(Load(), EFI_OUT_OF_RESOURCES);
}

// A volume file built from the given sections.
Bytes SsdtFile(const std::vector<Bytes>& Sections) {
  std::vector<Bytes> Built;
  for (const Bytes& S : Sections) Built.push_back(sim::ffs::BuildSection(EFI_SECTION_RAW, S));
  return sim::ffs::BuildFile(kSsdtFile, EFI_FV_FILETYPE_FREEFORM, 0, sim::ffs::JoinSections(Built));
}

// Changes the declared length in a copy and leaves the number of bytes alone, which lets a case
// make the two disagree. T needs at least 8 bytes.
Bytes WithLength(Bytes T, uint32_t L) {
  std::memcpy(T.data() + 4, &L, 4);
  return T;
}

TEST_F(AcpiTablesTest, MalformedOrIncompleteFilesInstallNothingAndLeakNothing) {
  const Bytes CpuSsdt = CompiledTable("CpuSsdt"), Cpu0Ist = CompiledTable("Cpu0Ist");
  const Bytes Cpu0Cst = CompiledTable("Cpu0Cst"), ApIst = CompiledTable("ApIst"), ApCst = CompiledTable("ApCst");
  struct Case {
    const char* Name;
    std::vector<Bytes> Sections;
    uint32_t Flags;
    EFI_STATUS Expected;
  };
  // Most cases put a good table beside the bad one, to show that one bad section keeps the good
  // ones from being installed too. The 20-byte table declares its true length and is still
  // refused, being shorter than a header. The 40-byte Cpu0Ist passes the length checks and fails
  // for want of a scope.
  const Case Cases[] = {
      {"section shorter than 8 bytes", {Cpu0Ist, Bytes{'S', 'S', 'D', 'T'}, CpuSsdt}, PmfPStates, EFI_BUFFER_TOO_SMALL},
      {"Length beyond the section",
       {Cpu0Ist, WithLength(CpuSsdt, uint32_t(CpuSsdt.size() + 1))},
       PmfPStates,
       EFI_BAD_BUFFER_SIZE},
      {"8 to 35 bytes cannot hold a table header",
       {Cpu0Ist, WithLength(Bytes(CpuSsdt.begin(), CpuSsdt.begin() + 20), 20), CpuSsdt},
       PmfPStates,
       EFI_BAD_BUFFER_SIZE},
      {"Length below a table header", {Cpu0Ist, WithLength(CpuSsdt, 30)}, PmfPStates, EFI_BAD_BUFFER_SIZE},
      {"Cpu0Ist without a CPU0 scope",
       {CpuSsdt, WithLength(Bytes(Cpu0Ist.begin(), Cpu0Ist.begin() + 40), 40)},
       PmfPStates,
       EFI_NOT_FOUND},
      {"no CpuSsdt", {Cpu0Ist}, PmfPStates, EFI_NOT_FOUND},
      {"no Cpu0Ist with P-states", {CpuSsdt}, PmfPStates, EFI_NOT_FOUND},
      {"no ApCst with several threads", {CpuSsdt, Cpu0Ist, ApIst, Cpu0Cst}, PmfPStates | PmfMultiThread, EFI_NOT_FOUND},
      {"no sections at all", {}, PmfPStates, EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    MakeBoard("", false);
    // The board was made without volumes, so this file is the only source of tables. It has to be
    // in place before Load searches for it.
    Platform->Find<sim::FirmwareVolumes>()->AddVolume().AddFile(SsdtFile(C.Sections));
    PrepareDriver(C.Flags);
    EXPECT_EQ(Load(), C.Expected);
    EXPECT_TRUE(Acpi().Installed().empty());
    for (unsigned I = 0; I < SsdtCount; ++I) EXPECT_EQ(gCoreTune.Ssdt[I], nullptr);
    // ExpectNoLeaksOrFaults accepts reserved memory, since a successful load keeps copies there.
    // After a failed one there must be none, hence the separate check.
    for (auto& [Address, B] : Platform->Core().LiveBuffers())
      EXPECT_FALSE(B.Owner == "CoreTuneDxe" && B.Type == EfiReservedMemoryType) << "copy left behind";
    ExpectNoLeaksOrFaults();
  }
}

TEST_F(AcpiTablesTest, ALaterSectionWithTheSameIdReplacesTheEarlierOne) {
  const Bytes CpuSsdt = CompiledTable("CpuSsdt");
  Bytes Cpu0Tst = CompiledTable("Cpu0Tst");
  Bytes Second = Cpu0Tst;
  Second[24] ^= 0x01;  // OEM revision tells them apart
  MakeBoard("", false);
  Platform->Find<sim::FirmwareVolumes>()->AddVolume().AddFile(SsdtFile({CpuSsdt, Cpu0Tst, Second}));
  PrepareDriver(PmfTStates);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // InstalledSsdt returns the first match, so installing both sections in turn would yield the
  // earlier one and fail the comparison of byte 24.
  const sim::AcpiTable* T = InstalledSsdt("Cpu0Tst");
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T->Bytes[24], Second[24]);
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, AnAllocationFailureForACopyReleasesEverything) {
  // Has to come before the allocation count is read, as it makes allocations of its own. The
  // failing one is then the twelfth from that point.
  PrepareDriver(PmfPStates | PmfMultiThread | PmfC1);
  // The handle array and the nine sections come first, then the copies: the second copy fails.
  Platform->Core().FailAllocationAt = Platform->Core().AllocationCount() + 1 + 9 + 2;
  EXPECT_EQ(Load(), EFI_OUT_OF_RESOURCES);
  // Cpu0Ist was installed before the copies were made and is not taken back by the failure.
  EXPECT_EQ(InstalledIds(), (std::vector<std::string>{"Cpu0Ist"}));
  for (auto& [Address, B] : Platform->Core().LiveBuffers())
    EXPECT_FALSE(B.Owner == "CoreTuneDxe" && B.Type == EfiReservedMemoryType) << "copy left behind";
  ExpectNoLeaksOrFaults();
}

TEST_F(AcpiTablesTest, WithoutAVolumeHoldingTheFileNothingIsInstalled) {
  // The two ways of not finding the file must give the same status: no volume to search, and a
  // volume that is empty.
  for (bool Volume : {false, true}) {
    SCOPED_TRACE(Volume ? "a volume without the file" : "no volume");
    MakeBoard("", false);
    if (Volume) Platform->Find<sim::FirmwareVolumes>()->AddVolume();
    PrepareDriver(PmfPStates);
    EXPECT_EQ(Load(), EFI_NOT_FOUND);
    EXPECT_TRUE(Acpi().Installed().empty());
    ExpectNoLeaksOrFaults();
  }
}

// ---- PatchFadt ----------------------------------------------------------------------------------

TEST_F(AcpiTablesTest, FadtIsReinstalledWithC3LatencyOnlyWhenC3IsUsed) {
  for (bool C3 : {false, true}) {
    SCOPED_TRACE(C3 ? "C3 set" : "C3 clear");
    MakeBoard(R"(, "acpi": {"fadt": {"p_lvl3_lat": 1001}})");
    // The board's FADT says 1001, above the 1000 microseconds from which ACPI takes C3 as
    // unsupported. It may change only when the C3 flag is set.
    PrepareDriver(PmfC1 | (C3 ? uint32_t(PmfC3) : 0u));
    AsDriver([] { PatchFadt(); });
    auto Installed = Acpi().Installed();
    // Stops the test unless there is exactly one table, because the next lines read Installed[0].
    ASSERT_EQ(Installed.size(), 1u);
    EXPECT_EQ(Installed[0]->Signature(), "FACP");
    // Offset 98 of the FADT is the 16-bit worst-case C3 latency.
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
  // The versions are the bit flags of the ACPI support protocol: 2 is 1.0b and 8 is 3.0, either of
  // which is enough. 16 is a version that the search does not accept. A table with handle 0 counts
  // as not found, so nothing is installed.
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

TEST_F(AcpiTablesTest, FindAcpiTableWithoutTheSupportProtocolIsUnsupported) {
  PrepareDriver(0);
  // Marker values that no lookup would give: finding them unchanged shows that a failed search
  // leaves both outputs alone.
  void* Table = reinterpret_cast<void*>(0x1234);
  UINTN Handle = 7;
  EXPECT_EQ(FindAcpiTable(FadtSignature, AcpiVersion20, &Table, &Handle), EFI_UNSUPPORTED);
  EXPECT_EQ(Table, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(Handle, 7u);
}

// ---- What the ACPI tools make of the installed tables ---------------------------------------

class AcpiToolsTest : public AcpiTablesTest {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side from writing into each other's
    // files.
    Dir = fs::temp_directory_path() / ("coretune-acpi-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }

  fs::path Write(const std::string& Name, const Bytes& Data) {
    fs::path P = Dir / Name;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when its path is returned.
    std::ofstream(P, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    return P;
  }

  // A DSDT declaring the processors, with INIT storing the NVS fields the driver wrote
  // and Memory (address, bytes) in place, as the OS finds it at run time.
  fs::path TestDsdt(const std::vector<std::pair<uint32_t, Bytes>>& Memory = {}) {
    // Reads the driver's area, so PrepareDriver or BootDriver must have run. The values are fixed
    // in the text at this moment and do not follow later changes.
    const PmNvsArea& N = *Nvs();
    char Init[512];
    std::snprintf(Init, sizeof(Init),
                  "\\_PR.PMFF = 0x%X\n\\_PR.C3MW = 0x%X\n\\_PR.C6MW = 0x%X\n\\_PR.C7MW = 0x%X\n\\_PR.CDMW = 0x%X\n"
                  "\\_PR.C3LT = %u\n\\_PR.C6LT = %u\n\\_PR.C7LT = %u\n\\_PR.CDLT = %u\n\\_PR.CDPW = %u\n",
                  N.PmFeatureFlags, N.C3MwaitHint, N.C6MwaitHint, N.C7MwaitHint, N.DeepCMwaitHint, N.C3Latency,
                  N.C6Latency, N.C7Latency, N.DeepCLatency, N.DeepCPower);
    std::string Asl = "DefinitionBlock (\"\", \"DSDT\", 2, \"TEST\", \"TESTDSDT\", 1)\n{\n";
    // The fields are only declared here, and another of the loaded tables has to define them.
    // Without the External lines iasl would not know the names.
    for (const char* F : {"PMFF", "C3MW", "C6MW", "C7MW", "CDMW", "C3LT", "C6LT", "C7LT", "CDLT", "CDPW"})
      Asl += std::string("    External (\\_PR_.") + F + ", FieldUnitObj)\n";
    Asl += "    Scope (\\_PR)\n    {\n";
    // Eight processors, CPU0 to CPU7, each with its number as processor ID, for the SSDTs to add
    // their methods to.
    for (int I = 0; I < 8; ++I)
      Asl += "        Processor (CPU" + std::to_string(I) + ", " + std::to_string(I) + ", 0, 0) {}\n";
    Asl += "    }\n";
    std::string Stores;
    for (size_t M = 0; M < Memory.size(); ++M) {
      // AML names have at most four characters: copy 0 gets the region RM0 and the field DM0. The
      // field spans the whole region, so its size is the number of bytes times 8.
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
    // The memory is filled before the NVS fields are stored. Running INIT once therefore puts both
    // in place, and it has to happen before a method reads them.
    Asl += "    Method (INIT, 0)\n    {\n" + Stores + std::string(Init) + "    }\n}\n";
    std::ofstream(Dir / "dsdt.asl") << Asl;
    std::string Out = RunTool("iasl -p " + (Dir / "dsdt").string() + " " + (Dir / "dsdt.asl").string());
    // On a failure the compiler's output is shown, and the path is returned all the same.
    EXPECT_TRUE(fs::exists(Dir / "dsdt.aml")) << Out;
    return Dir / "dsdt.aml";
  }

  // The integers acpiexec printed for one evaluation.
  static std::vector<uint64_t> Integers(const std::string& Log, const std::string& Path) {
    // Takes the text from the first result for Path up to the next evaluation. Nested packages
    // come out flat, in printed order, so a _PSS of sixteen states gives 96 values. A missing
    // result fails the test and gives an empty list.
    std::vector<uint64_t> Values;
    size_t At = Log.find("Evaluation of " + Path + " returned");
    EXPECT_NE(At, std::string::npos) << Log;
    if (At == std::string::npos) return Values;
    size_t End = Log.find("Evaluating", At);
    std::string Part = Log.substr(At, End == std::string::npos ? std::string::npos : End - At);
    // The marker is 12 characters long and 16 hexadecimal digits follow it: 0000000000000D49 is
    // read as 3401.
    for (size_t P = Part.find("[Integer] = "); P != std::string::npos; P = Part.find("[Integer] = ", P + 1))
      Values.push_back(std::stoull(Part.substr(P + 12, 16), nullptr, 16));
    return Values;
  }

  // Boots the whole driver on the default board, here with one thread so that
  // Cpu0Cst is installed rather than loaded at run time.
  void BootDriver(const std::string& Extra) {
    MakeBoard(Extra);
    ASSERT_EQ(Platform->LoadAndStartDriver(CoreTuneDxeImage), EFI_SUCCESS);
    ASSERT_NE(gCoreTune.NvsProtocol, nullptr);
    // Lets Nvs(), and with it TestDsdt, read the area that the driver made for itself.
    NvsRecord.Area = gCoreTune.NvsProtocol->Area;
  }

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
    // "Error" counts only at the start of a line, so the word may appear elsewhere in the output.
    // AE_ begins the names of ACPICA's status codes.
    for (const char* Bad : {"\nError", "ACPI Error", "ACPI Warning", "AE_"})
      EXPECT_EQ(Out.find(Bad), std::string::npos) << Out;
  }
}

TEST_F(AcpiToolsTest, AcpiexecEvaluatesTheDriversPStatesAndCStates) {
  // MSR 0x35 is set along with the thread count so that the processor itself also reports one core
  // with one thread.
  BootDriver(R"(, "cpu": {"threads": 1, "msrs": {"0x35": "0x10001"}})");
  ASSERT_EQ(gCoreTune.PStateCount, 16);
  std::vector<std::string> Files = {TestDsdt().string()};
  for (const char* Id : {"CpuSsdt", "Cpu0Ist", "Cpu0Cst"}) {
    const sim::AcpiTable* T = InstalledSsdt(Id);
    ASSERT_NE(T, nullptr) << Id;
    Files.push_back(Write(std::string(Id) + ".aml", T->Bytes).string());
  }
  std::string Command = "acpiexec -b \"execute \\INIT; evaluate \\_PR.CPU0._PSS; evaluate \\_PR.CPU0._CST\"";
  for (auto& F : Files) Command += " " + F;
  std::string Log = RunTool(Command);

  std::vector<uint64_t> Pss = Integers(Log, "\\_PR.CPU0._PSS");
  ASSERT_EQ(Pss.size(), 6u * gCoreTune.PStateCount) << Log;
  uint64_t Lfm = 8;  // the default board's lowest frequency mode
  bool Turbo = (Nvs()->PmFeatureFlags & PmfTurbo) != 0;
  for (unsigned I = 0; I < gCoreTune.PStateCount; ++I) {
    SCOPED_TRACE("entry " + std::to_string(I));
    const PStateEntry& E = gCoreTune.PStates.Entries[I];
    // With turbo, state 1 holds the maximum non-turbo ratio, and the turbo state is shown 1 MHz
    // above it: a ratio of 34 gives 3401.
    uint64_t Frequency = Turbo && I == 0 ? gCoreTune.PStates.Entries[1].Ratio * 100 + 1 : E.Ratio * 100;
    std::vector<uint64_t> Expected = {
        Frequency, E.Power, 10, 10, uint64_t(E.Ratio) << 8, std::max<uint64_t>(E.Ratio, Lfm) << 8};
    EXPECT_EQ(std::vector<uint64_t>(Pss.begin() + 6 * I, Pss.begin() + 6 * I + 6), Expected);
  }

  // _CST: count, then per state the MWAIT hint's resource buffer (not an integer), type, latency, power.
  std::vector<uint64_t> Cst = Integers(Log, "\\_PR.CPU0._CST");
  ASSERT_FALSE(Cst.empty()) << Log;
  const PmNvsArea& N = *Nvs();
  std::vector<uint64_t> Expected;
  auto State = [&](uint64_t Type, uint64_t Latency, uint64_t Power) {
    Expected.insert(Expected.end(), {Type, Latency, Power});
  };
  uint32_t F = N.PmFeatureFlags;
  // Every group of flags adds one state at most, from the shallowest to the deepest. C6 and all
  // deeper ones are of ACPI type 3, and C8 to C10 share a single entry.
  if (F & PmfC1) State(1, 1, 1000);
  if (F & PmfC3) State(2, N.C3Latency, 500);
  if (F & PmfC6) State(3, N.C6Latency, 350);
  if (F & (PmfC7 | PmfC7Sub2)) State(3, N.C7Latency, 200);
  if (F & (PmfC8 | PmfC9 | PmfC10)) State(3, N.DeepCLatency, N.DeepCPower);
  // Each state added three numbers, so three states make nine values and a leading 3.
  Expected.insert(Expected.begin(), Expected.size() / 3);
  EXPECT_EQ(Cst, Expected) << Log;
  EXPECT_EQ(Log.find("AE_"), Log.find("AE_OK")) << "an ACPICA exception during evaluation:\n" << Log;
}

TEST_F(AcpiToolsTest, SeveralThreadsLoadTheReservedCopiesAtRunTimeAndDeferToCpu0) {
  BootDriver("");
  ASSERT_TRUE(Nvs()->PmFeatureFlags & PmfMultiThread);
  ASSERT_TRUE(Nvs()->PmFeatureFlags & PmfCStateMask);
  const sim::AcpiTable* Ssdt = InstalledSsdt("CpuSsdt");
  ASSERT_NE(Ssdt, nullptr);
  size_t Package = Find(Ssdt->Bytes, "\x08SSDT");
  std::vector<std::pair<uint32_t, Bytes>> Copies;
  // Starts at 1 because entry 0 is Cpu0Ist, which is installed and given to acpiexec as a file.
  // The other three exist only as copies in reserved memory.
  for (unsigned E = 1; E < 4; ++E) {
    uint32_t Address = Get32(Ssdt->Bytes.data() + Package + 20 + 20 * E);
    uint32_t Size = Get32(Ssdt->Bytes.data() + Package + 25 + 20 * E);
    auto* At = reinterpret_cast<const uint8_t*>(uintptr_t(Address));
    // The bytes are taken along with their address, so that INIT can put them at the same place in
    // acpiexec's memory, where the package in CpuSsdt points.
    Copies.push_back({Address, Bytes(At, At + Size)});
  }
  std::vector<std::string> Files = {TestDsdt(Copies).string()};
  for (const char* Id : {"CpuSsdt", "Cpu0Ist"})
    Files.push_back(Write(std::string(Id) + ".aml", InstalledSsdt(Id)->Bytes).string());
  // What an OS does first with each processor: report its capabilities through _PDC.
  std::string Command =
      "acpiexec -b \"execute \\INIT; evaluate \\_PR.CPU0._PDC Buffer(){1,0,0,0,1,0,0,0,0x3A,3,0,0}; "
      "evaluate \\_PR.CPU0._PSS; evaluate \\_PR.CPU3._PSS; evaluate \\_PR.CPU0._CST; evaluate \\_PR.CPU3._CST; "
      "evaluate \\_PR.CPU7._PPC\"";
  // INIT is first in the batch so that the copies are there before something loads them. The _PDC
  // buffer holds three little-endian DWords: revision 1, a count of 1 and the capability bits
  // 0x33A.
  for (auto& F : Files) Command += " " + F;
  std::string Log = RunTool(Command);

  // The OEM ID and the table ID appear in the log when a table is loaded. These three were not
  // passed as files, so they can only have come from the memory that INIT filled.
  for (const char* Id : {"ApIst", "Cpu0Cst", "ApCst"})
    EXPECT_NE(Log.find(std::string("CORETN ") + Id), std::string::npos) << Id << " not loaded:\n" << Log;
  std::vector<uint64_t> Pss0 = Integers(Log, "\\_PR.CPU0._PSS"), Pss3 = Integers(Log, "\\_PR.CPU3._PSS");
  EXPECT_EQ(Pss0.size(), 6u * gCoreTune.PStateCount);
  // Comparing with CPU0 is enough here, since the test for one thread checks the values
  // themselves.
  EXPECT_EQ(Pss3, Pss0);
  std::vector<uint64_t> Cst0 = Integers(Log, "\\_PR.CPU0._CST"), Cst3 = Integers(Log, "\\_PR.CPU3._CST");
  EXPECT_FALSE(Cst0.empty());
  EXPECT_EQ(Cst3, Cst0);
  // CPU7 is the last processor of the DSDT, and its limit must be the single number that the
  // driver left in the NVS area.
  EXPECT_EQ(Integers(Log, "\\_PR.CPU7._PPC"), std::vector<uint64_t>{Nvs()->PStateLimitIndex});
}

}  // namespace
