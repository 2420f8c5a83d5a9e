// The files a run writes next to its report: each boot's ACPI tables
// (--acpi-out) and the flash part's image (--flash-out). The run writes them
// after each boot; the report sections only read the boot.
#pragma once

#include <string>
#include <vector>

#include "sim/platform/acpi.h"
#include "tools/fwsim/report.h"

namespace fwsim {

// The file a current ACPI table of boot BootIndex is written to (replaced tables are not).
std::string AmlFileName(const sim::AcpiTable& T, int BootIndex);

// Before the first boot: false, with the path and the reason in Error, when a
// file the options ask for could not be written there. Writes nothing: the
// ACPI directory (its last level) is made when the first boot writes into it.
bool PrepareRunFiles(const RunOptions& Options, std::string& Error);

// After a boot: writes its files; each one that could not be written adds its
// path and the reason to Errors.
void WriteBootFiles(BootContext& Ctx, std::vector<std::string>& Errors);

}  // namespace fwsim
