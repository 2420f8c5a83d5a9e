// MP services in the UEFI platform-initialisation form (the real core's).
#pragma once

#include "interfaces/uefi/base.h"

// Lets the boot processor count the processors and run a procedure on the others, either on all of
// them or on one chosen by number. The table is found by this GUID, and its untyped members only
// hold their slots.
constexpr EFI_GUID EFI_MP_SERVICES_PROTOCOL_GUID = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

// Runs on an application processor, where boot services must not be called.
typedef void(EFIAPI* EFI_AP_PROCEDURE)(void* ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI* GetNumberOfProcessors)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfProcessors,
                                            UINTN* NumberOfEnabledProcessors);
  void* GetProcessorInfo;
  // A null WaitEvent makes the call block until the processors finish or time out; a timeout of 0
  // waits without limit.
  EFI_STATUS(EFIAPI* StartupAllAPs)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                    EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds, void* ProcedureArgument,
                                    UINTN** FailedCpuList);
  EFI_STATUS(EFIAPI* StartupThisAP)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                    UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds,
                                    void* ProcedureArgument, BOOLEAN* Finished);
  void* SwitchBSP;
  void* EnableDisableAP;
  EFI_STATUS(EFIAPI* WhoAmI)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);
};
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 16);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupThisAP) == 24);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 48);
