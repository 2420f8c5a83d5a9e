/*
 * Chooses between the host build and the shipped images once per run: SelectDriverBuild reads the
 * environment and sets gShipped, which the other functions only read, so it must run before the
 * tests.
 */
#include "tests/common/shipped_images.h"

#include <cstdio>
#include <cstdlib>

#ifdef FW_IMAGE_RUNNER
#include "sim/image_runner/driver_images.h"
#include "sim/platform/platform.h"
#endif

namespace testsupport {

static bool gShipped = false;

bool OnShippedImages() { return gShipped; }

void SkipOnShippedImages(const char* Why) {
  // GTEST_SKIP returns from this function alone, so the caller goes on.
  if (gShipped) GTEST_SKIP() << "host build only: " << Why;
}

bool SelectDriverBuild() {
  const char* Dir = std::getenv("FW_DRIVER_IMAGES");
  if (Dir == nullptr || *Dir == 0) return true;
#ifdef FW_IMAGE_RUNNER
  sim::UseShippedImages(Dir);
  gShipped = true;
  return true;
#else
  std::fprintf(stderr, "FW_DRIVER_IMAGES is set, but this build has no image runner\n");
  return false;
#endif
}

const void* ModuleStateOf(const DxeDriverImage& Host) {
#ifdef FW_IMAGE_RUNNER
  if (gShipped) return sim::ModuleStateOf(sim::CurrentDriverImageSource()(Host));
#endif
  return Host.State;
}

}  // namespace testsupport
