// Where a report comes from: fwsim's version, the command line, every --set and
// the profile it booted (path and digest), so a report or page can be traced
// back and a what-if is never taken for the board as it is.
#pragma once

#include <string>
#include <vector>

#include "sim/profile/profile.h"

namespace fwsim {

// The version the build was configured with: the project's release and, in a
// git checkout, its description (git describe).
const char* FwsimVersion();

// {"fwsim_version", "command_line", "sets", "what_if", "profile": {"name", "path", "sha256"}}.
// The digest is SHA-256 of the profile as loaded (its "extends" merged), in
// compact JSON, before any --set.
sim::Json RunProvenance(const std::vector<std::string>& Arguments, const std::vector<std::string>& Sets,
                        const std::string& BoardName, const sim::Profile& Profile);

// The header lines of the text report.
std::string ProvenanceText(const sim::Json& Provenance);

}  // namespace fwsim
