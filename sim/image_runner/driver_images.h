// The shipped images of the drivers as the simulated platform loads them: for a
// driver the host build describes, NAME.efi from a directory, placed in the CPU
// emulator, with a DxeDriverImage of its own. Loading it gives it a fresh load's
// bytes; its entry point and everything it publishes run in the emulator. After
// every call into an image its module state is copied into the host build's
// instance of the same driver, so what reads that state (a report, a test)
// reads the image's.
#pragma once

#include <string>
#include <vector>

#include "interfaces/driver_image.h"
#include "sim/image_runner/pe_image.h"

namespace sim {

// The shipped image of the host build's Driver: Dir/NAME.efi, with the link map
// Dir/NAME.map that locates its module state. Placed once per directory and process.
// Throws PeImageError naming the file and the problem.
const DxeDriverImage& ShippedImage(const std::string& Dir, const DxeDriverImage& Driver);
// The same for several drivers, every file checked before any is placed.
std::vector<const DxeDriverImage*> ShippedImages(const std::string& Dir,
                                                 const std::vector<const DxeDriverImage*>& Drivers);

// From now on Platform::LoadDriver loads the shipped images in Dir; "" goes back to
// the host build.
void UseShippedImages(const std::string& Dir);

// The host build's description of the driver Image is the shipped form of (Image itself
// when it is not a shipped image).
const DxeDriverImage& HostDriverOf(const DxeDriverImage& Image);
// Where Image keeps its module state: in the image's memory for a shipped image (what
// its code points at), Image.State for the host build.
const void* ModuleStateOf(const DxeDriverImage& Image);

}  // namespace sim
