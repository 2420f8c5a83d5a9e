// Per-processor programming: MSRs exist once per logical processor, so a
// setting runs on the boot processor and then on every application processor.
#include "coretune/coretune.h"

EFI_STATUS RunOnAllProcessors(FRAMEWORK_EFI_AP_PROCEDURE Procedure, void* Argument) {
  Procedure(Argument);
  FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* Mp = CoreTune().MpServices;
  // Without MP services only the boot processor is programmed; say so rather
  // than claim the application processors were reached.
  if (Mp == nullptr) return EFI_NOT_FOUND;
  // One at a time, blocking, no time limit: the procedures share no locks.
  return Mp->StartupAllAPs(Mp, Procedure, TRUE, nullptr, 0, Argument, nullptr);
}
