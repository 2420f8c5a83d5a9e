/*
 * Ties the report together: two tables list the functions that fill it and the calls made after
 * the drivers' entry points. Each row pairs a name with a function that is only declared here and
 * defined elsewhere. Row order is the order of the sections and of the calls, so moving a row
 * changes the output.
 */
#include "tools/fwsim/report.h"

namespace fwsim {

// These signatures must match the definitions exactly; a differing parameter declares another
// overload, which then fails at link time.
void FillCoreTuneReport(BootContext& Ctx, Json& Boot, std::string& Text);
void FillPowerReport(BootContext& Ctx, Json& Boot, std::string& Text);
void FillS3Report(BootContext& Ctx, Json& Boot, std::string& Text);
void FillPStatesReport(BootContext& Ctx, Json& Boot, std::string& Text);
void FillAcpiReport(BootContext& Ctx, Json& Boot, std::string& Text);
void FillVideoTableReport(BootContext& Ctx, Json& Boot, std::string& Text);
void RunGraphicsStandIn(BootContext& Ctx);
void FillFlashMirrorReport(BootContext& Ctx, Json& Boot, std::string& Text);
void FillOverridesReport(BootContext& Ctx, Json& Boot, std::string& Text);
void RunRegionMirrorCaller(BootContext& Ctx);

// Report sections, in the order they appear.
const std::vector<ReportSection>& ReportSections() {
  static const std::vector<ReportSection> Sections = {
      {"coretune", FillCoreTuneReport},
      {"pstates", FillPStatesReport},
      {"power", FillPowerReport},
      {"s3", FillS3Report},
      {"overrides", FillOverridesReport},
      {"acpi", FillAcpiReport},
      {"videotable", FillVideoTableReport},
      {"flashmirror", FillFlashMirrorReport},
  };
  return Sections;
}

// Outside callers of the published protocols, in the order a platform runs them.
const std::vector<AfterEntryHook>& AfterEntryHooks() {
  static const std::vector<AfterEntryHook> Hooks = {
      {"graphics driver", RunGraphicsStandIn},
      {"region-mirror caller", RunRegionMirrorCaller},
  };
  return Hooks;
}

}  // namespace fwsim
