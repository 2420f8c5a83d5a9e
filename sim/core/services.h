// The boot and runtime services the core's tables point at. Each is defined in
// the file of its concern and acts on the active core.
#pragma once

#include "sim/core/core.h"

namespace sim {

// The members are static and use the EFIAPI convention so that their addresses fit the slots of
// the boot and runtime tables. A table call carries no object, so a service finds its state
// through C(). FirmwareCore's constructor fills the slots; a service added here stays unreachable
// for images until it is assigned there too.
struct CoreServices {
  // A core must have been made active with SetActiveCore before a service that uses this runs,
  // since the pointer is dereferenced unchecked. The core is looked up anew at each call, so
  // switching the active core redirects the same table functions.
  static FirmwareCore& C() { return *ActiveCore(); }

  // pool.cpp
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer);
  static EFI_STATUS EFIAPI FreePool(void* Buffer);

  // protocol_database.cpp
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                    EFI_INTERFACE_TYPE Type, void* Interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                        UINTN* BufferSize, EFI_HANDLE* Buffer);
  // A helper rather than a service: it has no table slot and takes the core as an argument instead
  // of going through C().
  static bool IsAbsent(const FirmwareCore& Core, const EFI_GUID& Protocol);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                              void* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface);
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...);
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);

  // variables.cpp
  static EFI_STATUS EFIAPI GetVariable(const CHAR16* Name, const EFI_GUID* Guid, uint32_t* Attributes, UINTN* DataSize,
                                       void* Data);
  static EFI_STATUS EFIAPI SetVariable(const CHAR16* Name, const EFI_GUID* Guid, uint32_t Attributes, UINTN DataSize,
                                       const void* Data);

  // reset.cpp
  static void EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, const void* Data);

  // service_tables.cpp: the services that only forward (to the board's clock, to memory).
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds);
  static EFI_STATUS EFIAPI CalculateCrc32(const void* Data, UINTN DataSize, uint32_t* Crc32);
  static void EFIAPI SetMem(void* Buffer, UINTN Size, uint8_t Value);
  static void EFIAPI CopyMem(void* Destination, const void* Source, UINTN Length);
  // Succeeds without changing *Address, so a pointer converted by an image stays valid as it was.
  // A null Address is refused.
  static EFI_STATUS EFIAPI ConvertPointer(UINTN DebugDisposition, void** Address);
};

}  // namespace sim
