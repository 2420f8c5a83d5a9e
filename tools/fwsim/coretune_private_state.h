// CoreTuneDxe figures that no published interface carries: the processor
// globals, the P-state table as the driver keeps it (with milliwatts) and
// MaxTurboRatio after the turbo ratio limit override. This is the one place
// fwsim reads a driver's private module state; everything else it reports
// comes through the protocols, ACPI tables, registers and variables.
#pragma once

#include <string>

#include "tools/fwsim/report.h"

namespace fwsim {

// The private state belongs to this boot only when CoreTuneDxe was dispatched in it.
bool HasCoreTunePrivateState(const BootContext& Ctx);

// The processor globals as they stand after the boot; adds their text line.
Json CoreTuneProcessorGlobals(std::string& Text);
// The driver's P-state table with MHz and milliwatts; adds its text line.
Json CoreTunePStateTable(std::string& Text);
unsigned CoreTuneMaxTurboRatio();
// The steps that skipped their MCHBAR registers because MCHBAR read 0, by name
// (empty when none did); adds their text line.
Json CoreTuneMchBarSkipped(std::string& Text);
// How the FADT with the driver's C3 latency reached the platform, and the
// status; null when the driver did not patch a FADT. Adds its text line.
Json CoreTuneFadtOutcome(std::string& Text);

}  // namespace fwsim
