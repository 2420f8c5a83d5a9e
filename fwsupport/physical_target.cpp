// The flash window read as spans on the PE32+ build: by pointer, a byte at a
// time (the host build serves the spans from the simulated part). Apart from
// hardware_target.cpp because it uses the support library, which not every
// image that executes the instructions links.
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"

void ReadPhysical(void* Buffer, uint64_t Address, uint32_t Length) {
  CopyBytes(Buffer, const_cast<const uint8_t*>(PhysicalToPointer(Address)), Length);
}

bool PhysicalMatches(uint64_t Address, const uint8_t* Expected, uint32_t Length) {
  const volatile uint8_t* Memory = PhysicalToPointer(Address);
  while (Length-- != 0) {
    uint8_t Want = Expected != nullptr ? *Expected++ : 0xFF;
    if (*Memory++ != Want) return false;
  }
  return true;
}
