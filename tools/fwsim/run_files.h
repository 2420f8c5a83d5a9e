// The files a run writes next to its report: each boot's ACPI tables, the
// run-time SSDTs and the NVS area (--acpi-out), and the flash part's image
// with its region layout (--flash-out, and FILE.layout). The run writes them
// after each boot; the report sections only read the boot.
#pragma once

#include <string>
#include <vector>

#include "sim/platform/acpi.h"
#include "tools/fwsim/report.h"

namespace fwsim {

// The file a current ACPI table of boot BootIndex is written to (replaced tables are not).
std::string AmlFileName(const sim::AcpiTable& T, int BootIndex);
// The file a run-time SSDT (one the OS loads from the CPU SSDT's package) is written to.
std::string RuntimeAmlFileName(const std::string& Table, int BootIndex);

// Before the first boot: false, with the path and the reason in Error, when a
// file the options ask for could not be written there. Writes nothing: the
// ACPI directory (its last level) is made when the first boot writes into it.
bool PrepareRunFiles(const RunOptions& Options, std::string& Error);

// After a boot: writes its files; each one that could not be written adds its
// path and the reason to Errors.
// Boot is the boot's report, which locates the run-time tables and the regions.
void WriteBootFiles(BootContext& Ctx, const Json& Boot, std::vector<std::string>& Errors);

}  // namespace fwsim
