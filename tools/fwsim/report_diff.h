// fwsim diff A.json B.json: what differs between two reports, by name.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/fwsim/report.h"

namespace fwsim {

// One line per difference ("boot 1: cpu 0 MSR 0x610: 0x... -> 0x..."), in
// report order; empty when the reports are equal.
std::vector<std::string> DiffReports(const Json& A, const Json& B);

// Empty when Report has the shape of an fwsim report, else what is wrong.
std::string NotAReport(const Json& Report);

// The command, printing on Stdout and Stderr: exit status 0 when equal, 1 when
// not, 2 for bad input.
int DiffMain(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr);

}  // namespace fwsim
