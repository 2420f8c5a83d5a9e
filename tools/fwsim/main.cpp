// fwsim: boots a simulated board through the drivers and reports what they did.
// "fwsim capture" writes a profile of the running machine, "fwsim diff"
// compares two reports. With --images the shipped PE32+ images boot instead of
// the host build: fwsim-images, built beside fwsim with the image runner, does
// that run (fwsim itself links no CPU emulator).
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/fwsim/command_line.h"

static bool AsksForImages(int argc, char** argv) {
  for (int I = 1; I < argc; ++I)
    if (!std::strcmp(argv[I], "--images")) return true;
  return false;
}

int main(int argc, char** argv) {
  if (AsksForImages(argc, argv)) {
    char Self[4096];
    ssize_t Length = readlink("/proc/self/exe", Self, sizeof Self - 1);
    std::string Dir = Length > 0 ? std::string(Self, size_t(Length)) : std::string();
    Dir = Dir.substr(0, Dir.rfind('/') + 1);
    std::string Runner = Dir + "fwsim_images/fwsim-images";
    execv(Runner.c_str(), argv);
    std::fprintf(stderr, "fwsim: --images needs fwsim-images (%s), which `make test` builds: %s\n", Runner.c_str(),
                 std::strerror(errno));
    return 2;
  }
  return fwsim::RunFwsim(argc, argv, stdout, stderr);
}
