// fwsim on the shipped images: the same tool, with every driver loaded from its
// PE32+ image and run in the CPU emulator against the simulated platform.
//   fwsim-images [--images DIR] FWSIM-ARGUMENTS...
// DIR defaults to the build's images. A bad image ends the run before any boot,
// with one message naming the file and the problem, and exit status 2.
#include <cstdio>
#include <cstring>
#include <vector>

#include "generated/dxe_driver_images.h"
#include "sim/image_runner/driver_images.h"
#include "tools/fwsim/command_line.h"

int main(int argc, char** argv) {
  std::string Dir = FW_BINARY_DIR "/efi";
  std::vector<char*> Args{argv[0]};
  for (int I = 1; I < argc; ++I) {
    if (!std::strcmp(argv[I], "--images")) {
      if (I + 1 == argc) {
        std::fprintf(stderr, "fwsim: --images takes a directory\n");
        return 2;
      }
      Dir = argv[++I];
    } else {
      Args.push_back(argv[I]);
    }
  }
  try {
    sim::ShippedImages(Dir, {std::begin(kDxeDriverImages), std::end(kDxeDriverImages)});
  } catch (const sim::PeImageError& E) {
    std::fprintf(stderr, "fwsim: %s\n", E.what());
    return 2;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "fwsim: --images %s: %s\n", Dir.c_str(), E.what());
    return 2;
  }
  sim::UseShippedImages(Dir);
  Args.push_back(nullptr);
  return fwsim::RunFwsim(int(Args.size() - 1), Args.data(), stdout, stderr);
}
