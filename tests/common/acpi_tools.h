// The ACPI tools run from a test, their output (standard error too) as one text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace acpitools {

// A shell command line's output.
std::string RunTool(const std::string& Command);

// acpiexec over Tables, running Commands (separated by ';', as for its -b option)
// once they are loaded. The commands are typed on its standard input from a
// file it writes in Dir, ending with quit: a -b run waits up to a second at its exit for
// its command thread, an interactive one does not. The log is the same but for
// each command's echo ("- COMMAND").
std::string Acpiexec(const std::string& Commands, const std::vector<std::string>& Tables,
                     const std::filesystem::path& Dir);

}  // namespace acpitools
