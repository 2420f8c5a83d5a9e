// The EFI system table and the boot-services and runtime-services tables, with
// the memory-map descriptor and the text output the tables refer to.
#pragma once

#include "interfaces/uefi/base.h"

// Lays out the tables through which an image reaches the firmware. The entry point receives the
// system table, which leads to the boot services, the runtime services and the array of
// configuration tables. Callers reach a service by its offset, so member order is binary contract
// and the asserts pin it. Boot services end when ExitBootServices succeeds, while runtime services
// stay; that call needs the MapKey of the latest GetMemoryMap.
struct EFI_TIME;
struct EFI_TIME_CAPABILITIES;
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
struct EFI_CAPSULE_HEADER;

// Minimal text output, used only by the integration harness.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void* Reset;
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
};

// ---- Memory map ------------------------------------------------------------------------
// Walk a map by the descriptor size the core reports, never by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow, which put PhysicalStart at 8.
  uint32_t Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  uint64_t VirtualStart;
  // Counted in EFI_PAGE_SIZE units: 3 pages from 0x100000 end just below 0x103000.
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
// The core's stride may be larger than this. With a reported size of 48, the third descriptor
// starts at byte 96, not 80.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// Round byte sizes up when turning them into pages: 0x1001 bytes need 2.
constexpr uint64_t EFI_PAGE_SIZE = 0x1000;

// Context is the NotifyContext pointer given when the event was created, so what it points to must
// outlive the event.
typedef void(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, void* Context);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Returns the previous level, which the caller hands to RestoreTPL. The new level must not be
  // below the current one.
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
  void(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);
  // Memory is read as well as written: it holds the upper limit for AllocateMaxAddress and the
  // exact address for AllocateAddress, so set it before those calls.
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // With too small a buffer it returns EFI_BUFFER_TOO_SMALL and the size needed. Allocating that
  // buffer can itself lengthen the map, so leave room for extra descriptors.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                   UINTN* DescriptorSize, uint32_t* DescriptorVersion);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* Buffer);
  EFI_STATUS(EFIAPI* CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  void* NotifyContext, EFI_EVENT* Event);
  // TriggerTime counts units of 100 ns, so 10000 is one millisecond.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, uint32_t Type, uint64_t TriggerTime);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);
  // Handle points to the handle: if the value there is null, the core creates a new handle and
  // stores it.
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, void* Interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface,
                                                 void* NewInterface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  // Holds slot 0xA0, which keeps RegisterProtocolNotify at 0xA8.
  void* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration);
  // BufferSize is in bytes, not handles: 24 bytes hold three. LocateHandleBuffer reports a count
  // of handles instead.
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                   UINTN* BufferSize, EFI_HANDLE* Buffer);
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                       EFI_HANDLE* Device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* Guid, void* Table);
  // Only loads the image; its entry point does not run until StartImage gets the handle returned
  // here.
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH_PROTOCOL* DevicePath, void* SourceBuffer, UINTN SourceSize,
                                EFI_HANDLE* ImageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
  // A stale MapKey gives EFI_INVALID_PARAMETER; the caller must then fetch the map again and retry
  // with the new key.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
  EFI_STATUS(EFIAPI* GetNextMonotonicCount)(uint64_t* Count);
  EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, uint64_t WatchdogCode, UINTN DataSize, CHAR16* WatchdogData);
  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);
  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, uint32_t Attributes);
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle);
  EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                              UINTN* EntryCount);
  EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount);
  // The core allocates the array, and the caller releases it with FreePool.
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                         void* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, void* Registration, void** Interface);
  // Variadic: pairs of (GUID pointer, interface pointer), ended by a null GUID pointer.
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
  // Takes the handle by value, where the install call takes a pointer to it. The list has the same
  // pairs and null end.
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  EFI_STATUS(EFIAPI* CalculateCrc32)(const void* Data, UINTN DataSize, uint32_t* Crc32);
  void(EFIAPI* CopyMem)(void* Destination, const void* Source, UINTN Length);
  // Size comes before Value, the reverse of the C library's memset.
  void(EFIAPI* SetMem)(void* Buffer, UINTN Size, uint8_t Value);
  EFI_STATUS(EFIAPI* CreateEventEx)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const void* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
};
// The header takes 24 bytes and five pointers come before this one: 24 + 5 * 8 = 64, or 0x40.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
// 0x178 is the 24-byte header plus 44 slots of 8 bytes; a member added or dropped fails here.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* Time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, uint32_t DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR* VirtualMap);
  // Rewrites the pointer at Address in place, and works only while SetVirtualAddressMap is
  // switching the addresses.
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, void** Address);
  // DataSize is the capacity on entry and the variable's size on return, also when the result is
  // EFI_BUFFER_TOO_SMALL.
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, uint32_t* Attributes,
                                  UINTN* DataSize, void* Data);
  // Start with an empty name, then pass back each name and GUID returned; EFI_NOT_FOUND ends the
  // walk.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
  // An ordinary write with a DataSize of 0 deletes the variable.
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, uint32_t Attributes,
                                  UINTN DataSize, const void* Data);
  EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(uint32_t* HighCount);
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const void* ResetData);
  EFI_STATUS(EFIAPI* UpdateCapsule)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                    EFI_PHYSICAL_ADDRESS ScatterGatherList);
  EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                               uint64_t* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
  EFI_STATUS(EFIAPI* QueryVariableInfo)(uint32_t Attributes, uint64_t* MaximumVariableStorageSize,
                                        uint64_t* RemainingVariableStorageSize, uint64_t* MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 0x40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

// One entry of the array in the system table: search by VendorGuid, then read VendorTable as the
// type that GUID implies.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Padded to 8 bytes, so ConsoleInHandle starts at 0x28.
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Bounds the search of ConfigurationTable. Read both members afresh each time, since installing
  // a table can change them.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// A driver that returns an error from here is unloaded by the core, so it must first undo what it
// installed.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
