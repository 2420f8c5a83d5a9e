// Framework MP services over the core's own MP services, so the per-processor
// procedures run on the guest's real application processors. Each run is
// counted by processor number.
#include "interfaces/framework/mp_services.h"
#include "interfaces/uefi/mp_services.h"
#include "tools/uefi_harness/harness.h"

MpRecord gMpRecord;

namespace {

EFI_MP_SERVICES_PROTOCOL* gMp;
FRAMEWORK_EFI_MP_SERVICES_PROTOCOL gFrameworkMp;

struct Forward {
  FRAMEWORK_EFI_AP_PROCEDURE Procedure;
  void* Argument;
};

// Application processors run one at a time (single-thread mode), so the
// record needs no lock.
void EFIAPI RunForwarded(void* Context) {
  auto* F = static_cast<Forward*>(Context);
  UINTN Number = 0;
  if (!EFI_ERROR(gMp->WhoAmI(gMp, &Number)) && Number < 64) gMpRecord.ProcessorsSeen |= 1ull << Number;
  ++gMpRecord.ApRuns;
  F->Procedure(F->Argument);
}

EFI_STATUS EFIAPI StartupAllAPs(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArgument,
                                UINTN* FailedCpuList) {
  ++gMpRecord.StartupCalls;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  // The Framework caller may run its procedures concurrently only when it
  // asks; forwarding single-thread keeps the record race-free either way.
  Forward F{Procedure, ProcArgument};
  return gMp->StartupAllAPs(gMp, RunForwarded, TRUE, WaitEvent, TimeoutInMicroSecs, &F, nullptr);
}

}  // namespace

EFI_STATUS InstallMpServices() {
  EFI_STATUS Status = gBS->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, (void**)&gMp);
  if (EFI_ERROR(Status)) return Status;
  UINTN Enabled = 0;
  gMp->GetNumberOfProcessors(gMp, &gMpRecord.ProcessorCount, &Enabled);
  gFrameworkMp.StartupAllAPs = StartupAllAPs;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                       &gFrameworkMp);
}
