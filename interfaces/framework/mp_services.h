// Framework MP-services protocol, with the member order of its published definition.
#pragma once

#include "interfaces/uefi/base.h"

// Lays out the table through which the boot processor counts the processors, runs procedures on
// the others and identifies the calling one.
constexpr EFI_GUID FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID = {
    0xF33261E7, 0x23CB, 0x11D5, {0xBD, 0x5C, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Runs on an application processor, where boot services must not be called; results go back
// through Buffer.
typedef void(EFIAPI* FRAMEWORK_EFI_AP_PROCEDURE)(void* Buffer);

// Left incomplete because the table passes them only by pointer, so their layouts are not needed
// to call the other members.
struct EFI_MP_PROC_CONTEXT;
struct EFI_MP_HEALTH;

struct FRAMEWORK_EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI* GetGeneralMPInfo)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs, UINTN* MaximumNumberOfCPUs,
   UINTN* NumberOfEnabledCPUs, UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
  EFI_STATUS(EFIAPI* GetProcessorContext)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN* BufferLength,
   EFI_MP_PROC_CONTEXT* ProcessorContextBuffer);
  // A null WaitEvent makes the call block until the processors finish, and a timeout of 0 sets no
  // limit; SingleThread TRUE runs them one after another.
  EFI_STATUS(EFIAPI* StartupAllAPs)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
   EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArgument, UINTN* FailedCpuList);
  EFI_STATUS(EFIAPI* StartupThisAP)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
   EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArgument);
  EFI_STATUS(EFIAPI* SwitchBSP)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN OldBSPState);
  EFI_STATUS(EFIAPI* SendIPI)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN VectorNumber, UINTN DeliveryMode);
  EFI_STATUS(EFIAPI* EnableDisableAP)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN NewAPState, EFI_MP_HEALTH* HealthState);
  EFI_STATUS(EFIAPI* WhoAmI)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);
};
static_assert(offsetof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 16);
static_assert(offsetof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 56);
// Eight pointers of 8 bytes: adding, dropping or reordering a member would send calls to the wrong
// function.
static_assert(sizeof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL) == 64);
