// Our own UEFI definitions, written from the published table layouts.
// Only what the drivers, the simulated core and the test harness use is typed;
// every table keeps its full member order so that offsets match a real core.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The Microsoft x64 convention in both builds: native on the PE32+ target,
// requested explicitly on the host.
#define EFIAPI __attribute__((ms_abi))

// Status codes are fixed at 64 bits, so the error flag sits in bit 63. UINTN below is 64 bits as
// well, which ties these definitions to 64-bit cores.
typedef uint64_t EFI_STATUS;
typedef void* EFI_HANDLE;
typedef void* EFI_EVENT;
typedef uint64_t UINTN;
// One byte rather than bool, because a core may hand back any nonzero value and a bool object
// holding something other than 0 or 1 is undefined behaviour. Test for nonzero instead of
// comparing with TRUE.
typedef uint8_t BOOLEAN;
// A distinct two-byte type that matches u"" literals. wchar_t would not do, since it is four bytes
// wide on many hosts.
typedef char16_t CHAR16;
typedef uint64_t EFI_PHYSICAL_ADDRESS;
typedef UINTN EFI_TPL;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// Error codes are this bit ORed with a small number, so EFI_NOT_FOUND is 0x800000000000000E.
// Comparing with the bare number 14 would never match.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;

// Looks at the top bit alone, so warning codes, which are small nonzero values with that bit
// clear, count as no error. Code that must tell a warning from full success has to compare with
// EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

// The first three fields are integers in native little-endian order, the last eight are plain
// bytes. A Data1 of 0x5B1B31A1 therefore lies in memory as A1 31 1B 5B, which matters when a GUID
// is compared with a raw byte dump.
struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares by value, field by field, which keeps it usable in constant expressions where memcmp is
// not. Two GUID objects at different addresses are equal when all 16 bytes agree, so pointers to
// GUIDs must never be compared in its place.
constexpr bool GuidEquals(const EFI_GUID& A, const EFI_GUID& B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (int I = 0; I < 8; ++I)
    if (A.Data4[I] != B.Data4[I]) return false;
  return true;
}

// The fixed 32-bit base keeps the type at four bytes in calls and structures, and lets a variable
// hold values beyond the listed names without undefined behaviour.
enum EFI_MEMORY_TYPE : uint32_t {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // One past the last type listed here; it serves as a bound and is not a type to allocate.
  EfiMaxMemoryType = 15,
};

// The choice decides how AllocatePages reads *Memory on entry: ignored for AllocateAnyPages, the
// highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. Memory
// must therefore be initialised for the last two.
enum EFI_ALLOCATE_TYPE : uint32_t { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };
enum EFI_INTERFACE_TYPE : uint32_t { EFI_NATIVE_INTERFACE = 0 };
enum EFI_LOCATE_SEARCH_TYPE : uint32_t { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
enum EFI_RESET_TYPE : uint32_t { EfiResetCold = 0, EfiResetWarm = 1, EfiResetShutdown = 2, EfiResetPlatformSpecific = 3 };

// Bits to be ORed together: a variable that persists and is readable after boot needs 0x1 | 0x2 |
// 0x4 = 0x7, since runtime access is valid only along with boot-service access.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// CRC32 is computed over HeaderSize bytes with the CRC32 field itself taken as zero. Whoever
// replaces a pointer in a table that starts with this header has to recompute it, or the table no
// longer verifies.
struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Length is a little-endian byte pair, so the node has no alignment need and may start at any
// address. It counts these four bytes too: {0x0C, 0x00} means the next node starts 12 bytes after
// this one.
struct EFI_DEVICE_PATH_PROTOCOL {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};

// The tables need these types only as pointers, so a declaration is enough. The memory descriptor
// and the text output protocol are completed further down; the others stay incomplete in this
// header, and code that dereferences them does not compile.
struct EFI_TIME;
struct EFI_TIME_CAPABILITIES;
struct EFI_MEMORY_DESCRIPTOR;
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// A notify function has to be declared EFIAPI itself. On a System V host a plain function would
// look for its arguments in RDI and RSI while the caller puts them in RCX and RDX.
typedef void(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, void* Context);

// Callers reach a service by its offset, so a member may never be removed, inserted or reordered,
// even one that no driver calls. Each entry takes 8 bytes after the 24-byte header.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
  void(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);
  // Pages counts 4 KiB units, so 5000 bytes need 2 pages. FreePages has to be given the page count
  // again, as the address alone does not tell it.
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize is the buffer size on entry and the map size on return; with too small a buffer
  // the call fails with EFI_BUFFER_TOO_SMALL and reports the size needed. Allocating that buffer
  // can itself add descriptors, so leave some slack. MapKey is what ExitBootServices wants, and it
  // goes stale as soon as the map changes.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                   UINTN* DescriptorSize, uint32_t* DescriptorVersion);
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  EFI_STATUS(EFIAPI* FreePool)(void* Buffer);
  EFI_STATUS(EFIAPI* CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  void* NotifyContext, EFI_EVENT* Event);
  // TriggerTime is in units of 100 ns, so 1 ms is 10000, while Stall counts microseconds.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, uint32_t Type, uint64_t TriggerTime);
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);
  // Handle is a pointer because a null handle on entry asks for a new one, which is stored back
  // through it. The interface pointer is recorded, not the data behind it, so the interface must
  // outlive the installation.
  EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, void* Interface);
  EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface,
                                                 void* NewInterface);
  EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface);
  // Unused slot at 0xA0 that keeps RegisterProtocolNotify and everything after it in place.
  void* Reserved;
  EFI_STATUS(EFIAPI* RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration);
  // BufferSize is in bytes, not handles: three handles need 24. LocateHandleBuffer reports a count
  // of handles instead and allocates the array, which the caller releases with FreePool.
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                   UINTN* BufferSize, EFI_HANDLE* Buffer);
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                       EFI_HANDLE* Device);
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* Guid, void* Table);
  EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH_PROTOCOL* DevicePath, void* SourceBuffer, UINTN SourceSize,
                                EFI_HANDLE* ImageHandle);
  EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16* ExitData);
  EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
  // MapKey must come from the latest GetMemoryMap. Any allocation in between can change the map
  // and make this call fail, after which the map has to be fetched again. Once it succeeds, no
  // boot service may be called.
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
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                         void* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, void* Registration, void** Interface);
  // Variadic: pairs of (GUID pointer, interface pointer), ended by a null GUID pointer.
  EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
  // Takes the handle by value, unlike the install form, because it never creates one. The closing
  // null must be passed as a pointer, nullptr, since a bare 0 goes through the variadic list as a
  // 32-bit int.
  EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  EFI_STATUS(EFIAPI* CalculateCrc32)(const void* Data, UINTN DataSize, uint32_t* Crc32);
  void(EFIAPI* CopyMem)(void* Destination, const void* Source, UINTN Length);
  // Size comes before Value, the reverse of memset. Swapped arguments still compile, because both
  // are integers.
  void(EFIAPI* SetMem)(void* Buffer, UINTN Size, uint8_t Value);
  EFI_STATUS(EFIAPI* CreateEventEx)(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const void* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
};
// The header ends at 24 and five pointers precede AllocatePool: 24 + 5 * 8 = 64 = 0x40. A lost or
// extra member moves all later offsets by 8, so these checks stop the build instead of letting a
// driver call the wrong service.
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
// 44 slots in all: 24 + 44 * 8 = 376 = 0x178. This also catches a change after SetMem, the last
// offset checked.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

struct EFI_CAPSULE_HEADER;

// These services stay callable after ExitBootServices. The same offset rule holds as for the boot
// services: 24 + 14 * 8 = 136 = 0x88 bytes.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
  EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* Time);
  EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, uint32_t DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR* VirtualMap);
  EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, void** Address);
  // DataSize is the buffer size in bytes on entry and the variable's size on return, also when the
  // call fails with EFI_BUFFER_TOO_SMALL. It must be set again before each call that reuses it.
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, uint32_t* Attributes,
                                  UINTN* DataSize, void* Data);
  // Walks the variables by taking the previous name and GUID as input, so both buffers must be
  // kept between calls. The walk starts from an empty name and ends with EFI_NOT_FOUND.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
  // A DataSize of 0 deletes the variable rather than storing an empty one.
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

// VendorGuid says what VendorTable points to. To find a table, compare NumberOfTableEntries
// entries with GuidEquals, for example against EFI_ACPI_20_TABLE_GUID, and expect that it may be
// absent.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};

// FirmwareRevision ends at 36 and the next handle needs 8-byte alignment, so 4 bytes of padding
// follow it. That brings ConsoleInHandle to 40 and ConOut to 64 = 0x40. Packing this structure
// would break those offsets.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  void* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Natural padding follows Revision and LoadOptionsSize. The two memory types are four bytes each
// and share the 8 bytes at 0x50, which puts Unload at 0x58; a wider enum base would move it.
struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58);

constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Minimal text output, used only by the integration harness.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  // Left untyped, but the slot has to stay so that OutputString lies at offset 8.
  void* Reset;
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
};

// ---- Memory map ------------------------------------------------------------------------
// Walk a map by the descriptor size the core reports, never by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  // A plain integer, since a map may hold type values outside EFI_MEMORY_TYPE. Four bytes of
  // padding follow it, bringing PhysicalStart to 8.
  uint32_t Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  uint64_t VirtualStart;
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
// The size of this definition, not the stride of a map. If the core reports a DescriptorSize of
// 48, the second entry starts at byte 48, and stepping by 40 would read it out of place.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// The unit of NumberOfPages: a region of 16 pages at 0x100000 covers 0x10000 bytes and ends just
// before 0x110000.
constexpr uint64_t EFI_PAGE_SIZE = 0x1000;

// ---- Configuration tables --------------------------------------------------------------
constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// ---- MP services (UEFI platform-initialisation form) ----------------------------------------
constexpr EFI_GUID EFI_MP_SERVICES_PROTOCOL_GUID = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

// Runs on the application processors, which may all be given the same argument at once, so writes
// through it need atomics or a slot per processor. It must not call boot services, as those are
// not meant for use on application processors.
typedef void(EFIAPI* EFI_AP_PROCEDURE)(void* ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI* GetNumberOfProcessors)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfProcessors,
                                            UINTN* NumberOfEnabledProcessors);
  void* GetProcessorInfo;
  // Leaves out the calling processor, so work meant for every processor must also be run by the
  // caller. With a null WaitEvent the call returns only when the others are done or the timeout
  // expires, and a timeout of 0 means no limit.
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

// ---- Simple file system ------------------------------------------------------------------
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

// Members typed void* are slots the code has no signature for; they hold the offsets of the rest,
// such as Read at 32 behind Revision, Open, Close and Delete.
struct EFI_FILE_PROTOCOL {
  uint64_t Revision;
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle, const CHAR16* FileName,
                           uint64_t OpenMode, uint64_t Attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
  void* Delete;
  // BufferSize is the room in Buffer on entry and the bytes read on return. Reading a file at its
  // end succeeds with 0 bytes, so a loop has to stop on the size and not on the status.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
  void* Write;
  void* GetPosition;
  void* SetPosition;
  void* GetInfo;
  void* SetInfo;
  void* Flush;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  uint64_t Revision;
  // Root is an open file like those that Open returns: paths are opened relative to it, and it
  // needs its own Close.
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
