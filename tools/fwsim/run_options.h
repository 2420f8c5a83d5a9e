// What the command line asks of a run beyond the board: how many boots, and
// the files the run writes next to its report.
#pragma once

#include <string>

namespace fwsim {

struct RunOptions {
  // Boots to run whether or not a reset asks for the next one (0: until no reset).
  int Boots = 0;
  // Each boot's ACPI tables as .aml files (empty: nowhere).
  std::string AcpiOutputDir;
  // The flash part's contents after the last boot, and after each boot as
  // FILE.bootN when several run (empty: nowhere).
  std::string FlashImageOut;
};

}  // namespace fwsim
