// The emulated ctest entries (label "emulated") run the driver suites a second
// time with FW_DRIVER_IMAGES naming the directory of the PE32+ images: every
// driver a fixture loads is then the shipped image, run in the CPU emulator.
// A test that reaches a routine of a driver without the entry point (or state
// only the host build has) is marked skipped there; it still runs, against the
// host build, so nothing it checks goes unchecked.
#pragma once

#include <gtest/gtest.h>

#include "interfaces/driver_image.h"

namespace testsupport {

// Whether this run loads the shipped images.
bool OnShippedImages();
// Called from main: loads from FW_DRIVER_IMAGES when it is set. False (with a
// message) when it is set and this build has no image runner.
bool SelectDriverBuild();
void SkipOnShippedImages(const char* Why);
// Where the driver Host describes keeps its module state in this run: the image's
// memory on the shipped images (what pointers the driver hands out lead into), the
// host build's instance otherwise.
const void* ModuleStateOf(const DxeDriverImage& Host);

}  // namespace testsupport

// Inside a test or a fixture helper: on the shipped images the test counts as
// skipped, and what follows runs against the host build.
#define SKIP_ON_SHIPPED_IMAGES(Why) ::testsupport::SkipOnShippedImages(Why)
