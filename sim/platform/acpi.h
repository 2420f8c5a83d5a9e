// The platform's ACPI tables: EFI_ACPI_TABLE_PROTOCOL (install copies the table,
// sets its checksum, a FADT replaces the platform's) and the Framework
// EFI_ACPI_SUPPORT_PROTOCOL (GetAcpiTable hands out pool copies with version
// bits and handles). The profile's "acpi" shapes the platform FADT and DSDT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/framework/acpi_support.h"
#include "interfaces/uefi/acpi_table.h"
#include "sim/platform/platform.h"

namespace sim {

// Version bits of the ACPI-support protocol.
constexpr uint32_t AcpiVersion10b = 2;
constexpr uint32_t AcpiVersion20 = 4;
constexpr uint32_t AcpiVersion30 = 8;
static_assert(kAcpiAllVersions == (AcpiVersion10b | AcpiVersion20 | AcpiVersion30));

struct AcpiTable {
  std::vector<uint8_t> Bytes;
  uint32_t Versions = 0;             // ACPI-support version bits
  uint64_t Handle = 0;               // ACPI-support handle (0 allowed, as a fault)
  std::string Origin;                // "platform", or the image that installed it
  bool ChecksumValidAsGiven = true;  // the installer's buffer summed to zero already
  bool Replaced = false;             // a later install of the same single table took its place, or it was removed

  std::string Signature() const;
  std::string OemTableId() const;  // trailing zeros dropped
  uint32_t Length() const;
  bool ChecksumValid() const;
};

class AcpiTables : public PlatformComponent {
 public:
  // Publishes both protocols with the platform's own tables.
  AcpiTables(Platform& P, const AcpiConfig& Config);

  // Every table, platform and installed, in order; replaced ones stay listed, marked.
  const std::vector<AcpiTable>& Tables() const { return List; }
  // The tables that InstallAcpiTable accepted, in order of installation.
  std::vector<const AcpiTable*> Installed() const;
  // The current table with this signature (not replaced), or null.
  const AcpiTable* Current(const std::string& Signature) const;
  void AddPlatformTable(std::vector<uint8_t> Bytes, uint32_t Versions, uint64_t Handle);

  // ---- Fault injection ------------------------------------------------------------
  uint64_t FailInstallAt = 0;  // 1-based: that InstallAcpiTable call returns FailInstallStatus
  EFI_STATUS FailInstallStatus = EFI_OUT_OF_RESOURCES;
  uint64_t InstallCalls = 0;
  // Profile "acpi": {"refuse_second_fadt": true}: InstallAcpiTable of a FADT while one is
  // current answers EFI_ACCESS_DENIED, as cores that keep the first FADT do.
  bool RefuseSecondFadt = false;
  EFI_STATUS SetAcpiTableStatus = 0;  // when an error: every SetAcpiTable fails with it, changing nothing
  // Profile "acpi": {"remove_then_add": true, "add_status": ...}: SetAcpiTable
  // removes the table behind the handle, then adds the new one under a new
  // handle, as implementations of the protocol do; an add that fails with
  // AddStatus leaves the table removed.
  bool RemoveThenAdd = false;
  EFI_STATUS AddStatus = 0;
  uint64_t SetCalls = 0;
  uint64_t PublishCalls = 0;

 private:
  struct TableInterface {
    EFI_ACPI_TABLE_PROTOCOL Protocol;  // first: the interface pointer is this record
    AcpiTables* Owner;
  };
  struct SupportInterface {
    EFI_ACPI_SUPPORT_PROTOCOL Protocol;
    AcpiTables* Owner;
  };
  void AddTable(AcpiTable T);
  friend struct AcpiThunks;
  Platform& Plat;
  std::vector<AcpiTable> List;
  uint64_t NextHandle = 0x100;
  TableInterface TableProtocol{};
  SupportInterface SupportProtocol{};
};

// A FADT of the given revision and length with P_LVL2_LAT/P_LVL3_LAT set, the PM1a event and
// control, PM2 control, PM timer and GPE0 blocks at their places in the ACPI I/O space at
// AcpiBase (none when it is 0; fields beyond the length stay out), and a valid checksum.
std::vector<uint8_t> MakeFadt(uint8_t Revision, uint32_t Length, uint16_t PLvl2Lat, uint16_t PLvl3Lat,
                              uint16_t AcpiBase);
// A DSDT declaring the processors \_PR.CPU0 to CPU7, with the processor block at AcpiBase + 0x10.
std::vector<uint8_t> MakeDsdt(uint16_t AcpiBase);

}  // namespace sim
