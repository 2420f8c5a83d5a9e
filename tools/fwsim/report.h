// fwsim's report: one JSON object per boot plus the readable text. Each
// concern contributes a section (report_*.cpp, listed in report_sections.cpp).
#pragma once

#include <string>
#include <vector>

#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/uefi/system_table.h"
#include "sim/platform/platform.h"
#include "tools/fwsim/run_options.h"

namespace fwsim {

using sim::Json;

struct DriverRun {
  std::string Name;
  bool Dispatched = false;  // the dependency expression was satisfied
  EFI_STATUS EntryStatus = EFI_NOT_FOUND;
  EFI_HANDLE Image = nullptr;
  std::string NotDispatchedBecause;  // when not dispatched: the protocols missing, or the reset before it
};

struct BootContext {
  sim::Platform& P;
  const RunOptions& Options;
  int Index = 0;
  std::vector<DriverRun> Drivers;
  // The platform drivers that complete a core of current protocols, dispatched first.
  std::vector<DriverRun> CoreDrivers;
  Json PolicyBefore;  // the policy records as published, before any driver ran (null without a policy)
  const DriverRun* Driver(const std::string& Name) const {
    for (auto& D : Drivers)
      if (D.Name == Name) return &D;
    return nullptr;
  }
};

// Text lines are appended to Text; Boot is the boot's JSON object.
struct ReportSection {
  const char* Name;
  void (*Fill)(BootContext& Ctx, Json& Boot, std::string& Text);
};
const std::vector<ReportSection>& ReportSections();

// The outside callers of published protocols, run after every entry point in order.
struct AfterEntryHook {
  const char* Name;
  void (*Run)(BootContext& Ctx);
};
const std::vector<AfterEntryHook>& AfterEntryHooks();

// The PmNvsArea CoreTuneDxe left in this boot: null when it was not
// dispatched or published none.
const PmNvsArea* CoreTuneNvsArea(BootContext& Ctx);

std::string StatusText(EFI_STATUS Status);  // "0x..." as the report writes statuses
// Bytes as upper-case hex pairs, Separator between them ("0A1B" or "0A 1B").
std::string HexBytes(const uint8_t* Bytes, size_t Count, const char* Separator = "");
inline std::string HexBytes(const std::vector<uint8_t>& Bytes, const char* Separator = "") {
  return HexBytes(Bytes.data(), Bytes.size(), Separator);
}

}  // namespace fwsim
