// The fwsim command line as a function: the program's main() is
// RunFwsim(argc, argv, stdout, stderr), and the tests run it in their own
// process with streams of their own.
#pragma once

#include <cstdio>

namespace fwsim {

// The exit status fwsim gives for these arguments, having printed what it
// prints on Stdout and Stderr. Calls share no state: each starts as the first.
int RunFwsim(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr);

}  // namespace fwsim
