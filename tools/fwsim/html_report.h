// fwsim --html: one self-contained page (inline CSS and SVG, no script, nothing
// fetched) drawn from the JSON report, so it shows exactly what the report says.
#pragma once

#include <string>

#include "tools/fwsim/report.h"

namespace fwsim {

// AmlPrefix goes before each table's "aml_file" in the page's links (the
// files are written next to the page under that prefix).
std::string RenderHtmlReport(const Json& Report, const std::string& AmlPrefix);

}  // namespace fwsim
