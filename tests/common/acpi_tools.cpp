/*
 * Runs command-line tools through the shell and hands back what they print: Acpiexec turns a ';'
 * list into an input file and gives the finished command line to RunTool, whose result is empty
 * when the pipe cannot be opened.
 */
#include "tests/common/acpi_tools.h"

#include <array>
#include <cstdio>
#include <fstream>

namespace acpitools {

std::string RunTool(const std::string& Command) {
  std::string Out;
  FILE* Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return Out;
  std::array<char, 4096> Chunk;
  size_t N;
  while ((N = fread(Chunk.data(), 1, Chunk.size(), Pipe)) > 0) Out.append(Chunk.data(), N);
  pclose(Pipe);
  return Out;
}

std::string Acpiexec(const std::string& Commands, const std::vector<std::string>& Tables,
                     const std::filesystem::path& Dir) {
  const std::filesystem::path CommandFile = Dir / "acpiexec-commands";
  {
    // One command a line, without blank ones.
    std::ofstream Lines(CommandFile);
    // End starts at 0, so the body runs at least once: "a; b;" gives "a", "b" and a blank piece
    // that is dropped.
    for (size_t Start = 0, End = 0; End != std::string::npos; Start = End + 1) {
      End = Commands.find(';', Start);
      std::string Line = Commands.substr(Start, End == std::string::npos ? End : End - Start);
      size_t First = Line.find_first_not_of(' '), Last = Line.find_last_not_of(' ');
      if (First != std::string::npos) Lines << Line.substr(First, Last - First + 1) << '\n';
    }
    // The stream closes with this block, so the file is complete before the shell opens it.
    Lines << "quit\n";
  }
  std::string Command = "acpiexec";
  for (const std::string& T : Tables) Command += " " + T;
  return RunTool(Command + " <" + CommandFile.string());
}

}  // namespace acpitools
