// Fixture for the processor SSDT tests: the default board with the SSDT file
// in its volume, the driver state as start-up leaves it before the ACPI step,
// the tables as iasl built them, and readers of the table bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "coretune/acpi_tables.h"
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "generated/dxe_driver_images.h"
#include "sim/platform/acpi.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/pm_policy.h"
#include "tests/common/shipped_images.h"
#include "tests/common/sim_fixture.h"

namespace coretune_test {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The P-state table the default board builds with turbo: ratios 38, 34, 32, ..., 8.
inline const std::vector<uint16_t> kTurboRatios = {38, 34, 32, 30, 28, 27, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8};

inline Bytes ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline Bytes CompiledTable(const std::string& Name) {
  Bytes T = ReadFile(fs::path(FW_BINARY_DIR) / "coretune" / "acpi" / (Name + ".aml"));
  EXPECT_GE(T.size(), 36u) << Name << ".aml not built";
  return T;
}

inline uint32_t Get32(const uint8_t* P) { return P[0] | P[1] << 8 | P[2] << 16 | uint32_t(P[3]) << 24; }
inline uint16_t Get16(const uint8_t* P) { return uint16_t(P[0] | P[1] << 8); }
inline uint32_t Length(const Bytes& T) { return Get32(T.data() + 4); }

inline size_t Find(const Bytes& T, const std::string& Pattern, size_t From = 0) {
  Bytes P(Pattern.begin(), Pattern.end());
  auto It = std::search(T.begin() + From, T.end(), P.begin(), P.end());
  return It == T.end() ? std::string::npos : size_t(It - T.begin());
}

// The Scope(\_PR.CPU0) opcode (the External declaring CPU0 carries the same name).
inline size_t FindScope(const Bytes& T) {
  const std::string Name("\x5C\x2E_PR_CPU0", 10);
  for (size_t P = Find(T, Name); P != std::string::npos; P = Find(T, Name, P + 1))
    if (P >= 3 && T[P - 3] == 0x10) return P - 3;
  return std::string::npos;
}

class AcpiTablesTest : public ::testing::Test {
 protected:
  // The default board (or Base) with the processor SSDT file in its volume; Extra adds profile keys.
  void MakeBoard(const std::string& Extra = "", bool WithFile = true, const std::string& Base = "desktop-306c3") {
    std::string Volumes = WithFile ? R"([[{"ffs": "@build/firmware/CoreTuneSsdt.ffs"}]])" : "[]";
    Platform = simtest::MakePlatform(R"({"name": "acpi-test", "extends": ")" + Base + R"(", "firmware_volumes": )" +
                                     Volumes + Extra + "}");
  }

  // Driver state as the start-up sequence leaves it before the ACPI step.
  void PrepareDriver(uint32_t Flags, const std::vector<uint16_t>& Ratios = kTurboRatios) {
    if (!Platform) MakeBoard();
    auto& Core = Platform->Core();
    SKIP_ON_SHIPPED_IMAGES("calls the ACPI step without the entry point");
    sim::LoadedDriver Driver = Platform->LoadDriver(CoreTuneDxeImage);
    Image = Driver.Handle;
    Platform->KeepDriverServices(Driver);
    sim::PmPolicyRecords* Policy = sim::FindPmPolicy(*Platform);
    ASSERT_NE(Policy, nullptr);
    gCoreTune.Policy = Policy->Protocol;
    gCoreTune.Config = Policy->Config;
    void* Area = nullptr;
    ASSERT_EQ(Core.Allocate(EfiACPIMemoryNVS, sizeof(PmNvsArea), &Area), EFI_SUCCESS);
    std::memset(Area, 0, sizeof(PmNvsArea));
    NvsRecord.Area = static_cast<PmNvsArea*>(Area);
    gCoreTune.NvsProtocol = &NvsRecord;
    Nvs()->PmFeatureFlags = Flags;
    gCoreTune.AcpiTable = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(Core.Find(EFI_ACPI_TABLE_PROTOCOL_GUID));
    SetPStates(Ratios);
  }

  void SetPStates(const std::vector<uint16_t>& Ratios) {
    gCoreTune.PStates = {};
    for (size_t I = 0; I < Ratios.size(); ++I) {
      gCoreTune.PStates.Entries[I].Index = uint32_t(I);
      gCoreTune.PStates.Entries[I].Ratio = Ratios[I];
      gCoreTune.PStates.Entries[I].Power = 90000 - 5000 * uint32_t(I);
    }
    gCoreTune.PStates.Header.Count = uint16_t(Ratios.size());
    gCoreTune.PStateCount = uint16_t(Ratios.size());
  }

  // MSR 0xCE with the lowest frequency mode and maximum non-turbo ratios.
  void SetPlatformInfo(uint64_t Lfm, uint64_t Mnt) {
    sim::Board& B = Platform->TheBoard();
    for (unsigned T = 0; T < B.ThreadCount(); ++T) {
      uint64_t V = B.PeekMsr(T, MSR_PLATFORM_INFO);
      V = (V & ~0x0000FF000000FF00ull) | Lfm << 40 | Mnt << 8;
      B.PokeMsr(T, MSR_PLATFORM_INFO, V);
    }
  }

  template <class Fn>
  void AsDriver(Fn&& F) {
    Platform->RunAs("CoreTuneDxe", F);
  }

  EFI_STATUS Load() {
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = LoadAcpiTables(); });
    return Status;
  }

  PmNvsArea* Nvs() { return NvsRecord.Area; }
  sim::AcpiTables& Acpi() { return *Platform->Find<sim::AcpiTables>(); }

  const sim::AcpiTable* InstalledSsdt(const std::string& Id) {
    for (const sim::AcpiTable* T : Acpi().Installed())
      if (T->Signature() == "SSDT" && T->OemTableId() == Id) return T;
    return nullptr;
  }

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
        EXPECT_TRUE(B.Type == EfiACPIMemoryNVS || B.Type == EfiReservedMemoryType)
            << "buffer of type " << B.Type << ", " << B.Size << " bytes left behind";
      }
    }
    Platform->FinishBoot();
    EXPECT_TRUE(Platform->Faults().empty()) << Platform->Faults().front();
  }

  // The _PSS values of the table as six-value rows.
  static std::vector<std::array<uint32_t, 6>> PssRows(const Bytes& T) {
    size_t P = Find(T, "\x08_PSS");
    std::vector<std::array<uint32_t, 6>> Rows;
    if (P == std::string::npos) return Rows;
    for (unsigned I = 0; I < T[P + 8]; ++I) {
      std::array<uint32_t, 6> Row;
      for (unsigned V = 0; V < 6; ++V) Row[V] = Get32(T.data() + P + 9 + 33 * I + 4 + 5 * V);
      Rows.push_back(Row);
    }
    return Rows;
  }

  std::unique_ptr<sim::Platform> Platform;
  EFI_HANDLE Image = nullptr;
  PmNvsAreaProtocol NvsRecord{};
};

}  // namespace coretune_test
