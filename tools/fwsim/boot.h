// Boots a board profile through the drivers, boot after boot while a driver
// asks for a reset, and builds the report.
#pragma once

#include <string>
#include <vector>

#include "tools/fwsim/report.h"

namespace fwsim {

struct RunResult {
  Json Report;       // {"board": ..., "boots": [...]}
  std::string Text;  // the readable report
  bool Clean = true; // no faults in any boot
  bool VerdictOk = true;  // every verdict item of every boot passed
  std::vector<std::string> FileErrors;  // files the options asked for that could not be written
};

constexpr int kMaxBoots = 4;

// Provenance, when given, heads the report and its text (tools/fwsim/provenance.h).
RunResult RunBoard(const sim::Profile& Profile, const RunOptions& Options = {}, const Json& Provenance = nullptr);

}  // namespace fwsim
