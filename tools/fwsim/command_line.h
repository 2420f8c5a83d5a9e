// The fwsim command line as a function: the program's main() is
// RunFwsim(argc, argv, stdout, stderr), and the tests run it in their own
// process with streams of their own.
#pragma once

#include <cstdio>

namespace fwsim {

// Exit statuses (README, docs/report.md).
constexpr int kExitClean = 0;          // every boot ran; no fault (with --strict: every verdict item passed)
constexpr int kExitFault = 1;          // the board or core saw a fault, or an output could not be written
constexpr int kExitBadInput = 2;       // bad arguments, profile or board name, or an output place refused
constexpr int kExitVerdictFailed = 3;  // --strict: a verdict item failed (and no fault was seen)

// The exit status fwsim gives for these arguments, having printed what it
// prints on Stdout and Stderr. Calls share no state: each starts as the first.
int RunFwsim(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr);

}  // namespace fwsim
