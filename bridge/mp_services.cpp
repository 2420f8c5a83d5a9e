// The older MP-services protocol over EFI_MP_SERVICES_PROTOCOL: StartupAllAPs,
// the member the drivers call; the rest EFI_UNSUPPORTED.
#include "bridge/bridge.h"

namespace {

EFI_STATUS EFIAPI StartupAllAPs(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArgument,
                                UINTN* FailedCpuList) {
  if (This == nullptr || Procedure == nullptr) return EFI_INVALID_PARAMETER;
  // The older list is the caller's buffer of unknown length, the current one a
  // buffer the service allocates: no list can be handed back.
  if (FailedCpuList != nullptr) return EFI_UNSUPPORTED;
  EFI_MP_SERVICES_PROTOCOL* Mp = gBridge.CurrentMpServices;
  EFI_STATUS Status =
      Mp->StartupAllAPs(Mp, Procedure, SingleThread, WaitEvent, TimeoutInMicroSecs, ProcArgument, nullptr);
  // Without application processors the current protocol reports that nothing
  // started; to the older contract every processor there is has run it.
  return Status == EFI_NOT_STARTED ? EFI_SUCCESS : Status;
}

EFI_STATUS EFIAPI GetGeneralMPInfo(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs,
                                   UINTN* MaximumNumberOfCPUs, UINTN* NumberOfEnabledCPUs, UINTN* RendezvousIntNumber,
                                   UINTN* RendezvousProcLength) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetProcessorContext(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                      UINTN* BufferLength, EFI_MP_PROC_CONTEXT* ProcessorContextBuffer) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StartupThisAP(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs,
                                void* ProcArgument) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SwitchBSP(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN OldBSPState) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SendIPI(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN VectorNumber,
                          UINTN DeliveryMode) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI EnableDisableAP(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN NewAPState,
                                  EFI_MP_HEALTH* HealthState) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI WhoAmI(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber) { return EFI_UNSUPPORTED; }

}  // namespace

void BridgeMpServices(EFI_MP_SERVICES_PROTOCOL* MpServices) {
  FRAMEWORK_EFI_MP_SERVICES_PROTOCOL& Mp = gBridge.MpServices;
  Mp.GetGeneralMPInfo = GetGeneralMPInfo;
  Mp.GetProcessorContext = GetProcessorContext;
  Mp.StartupAllAPs = StartupAllAPs;
  Mp.StartupThisAP = StartupThisAP;
  Mp.SwitchBSP = SwitchBSP;
  Mp.SendIPI = SendIPI;
  Mp.EnableDisableAP = EnableDisableAP;
  Mp.WhoAmI = WhoAmI;
  gBridge.CurrentMpServices = MpServices;
}
