// fwsim: boots a simulated board through the drivers and reports what they did.
// "fwsim capture" writes a profile of the running machine, "fwsim diff"
// compares two reports.
#include <cstdio>

#include "tools/fwsim/command_line.h"

int main(int argc, char** argv) { return fwsim::RunFwsim(argc, argv, stdout, stderr); }
