// Pieces of the --html page: text helpers and the SVG charts (html_charts.cpp),
// put together by html_report.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "tools/fwsim/report.h"

namespace fwsim::html {

std::string Escape(const std::string& Text);
// A figure for people: integers without a fraction, others with up to three decimals.
std::string Number(double Value);
// The value at a path of object keys, or null when any step is missing.
const Json& At(const Json& J, std::initializer_list<const char*> Path);
// A JSON scalar as the page shows it ("—" for null).
std::string Show(const Json& Value);
// "0x..." strings as the report writes them; 0 when not such a string.
uint64_t HexValue(const Json& Value);

// Charts; each returns an <svg> element, or an empty string when the report
// holds nothing to draw.
std::string PStateChart(const Json& CoreTune);
std::string PowerLimitChart(const Json& CoreTune);
std::string CStateChart(const Json& CoreTune);
std::string FlashMap(const Json& FlashMirror);

}  // namespace fwsim::html
