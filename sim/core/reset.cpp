// ResetSystem ends the boot: it unwinds out of the driver with SystemReset, and
// the next boot starts from the machine's persistent state.
#include "sim/core/services.h"

namespace sim {

void EFIAPI CoreServices::ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, const void*) {
  C().ResetRequested = true;
  C().ResetType = Type;
  throw SystemReset{Type};
}

}  // namespace sim
