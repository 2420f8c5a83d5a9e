// Calls from host code into an image: the host calls an image's function pointer
// like any other. The image's pages are not executable on the host, so the call
// faults on its first instruction; the fault handler only points the thread at a
// stub, which runs the call in the emulator as an ordinary function (a callee of
// the Microsoft x64 convention) and returns what the image returned. Any other
// fault goes to the handler that was there before.
#pragma once

#include <cstdint>

namespace sim {

// Installs the fault handler (once).
void InstallHostEntry();
// Code of an image lies in [Begin, End): calls there enter the emulator.
void RegisterImageRange(uint64_t Begin, uint64_t End);

}  // namespace sim
