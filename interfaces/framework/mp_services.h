// Framework MP-services protocol, with the member order of its published definition.
#pragma once

#include "interfaces/uefi/base.h"

constexpr EFI_GUID FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID = {
    0xF33261E7, 0x23CB, 0x11D5, {0xBD, 0x5C, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

typedef void(EFIAPI* FRAMEWORK_EFI_AP_PROCEDURE)(void* Buffer);

struct FRAMEWORK_EFI_MP_SERVICES_PROTOCOL {
  void* GetGeneralMPInfo;
  void* GetProcessorContext;
  EFI_STATUS(EFIAPI* StartupAllAPs)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                    BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs,
                                    void* ProcArgument, UINTN* FailedCpuList);
  void* StartupThisAP;
  void* SwitchBSP;
  void* SendIPI;
  void* EnableDisableAP;
  void* WhoAmI;
};
static_assert(offsetof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 16);
