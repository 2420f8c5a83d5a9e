#include "tools/fwsim/report.h"

namespace fwsim {

// Report sections, in the order they appear.
const std::vector<ReportSection>& ReportSections() {
  static const std::vector<ReportSection> Sections = {
  };
  return Sections;
}

// Outside callers of the published protocols, in the order a platform runs them.
const std::vector<AfterEntryHook>& AfterEntryHooks() {
  static const std::vector<AfterEntryHook> Hooks = {
  };
  return Hooks;
}

}  // namespace fwsim
