// Framework-era and standard protocols that the drivers consume, with the
// member order of their published definitions.
#pragma once

#include "fwsupport/uefi.h"

// ---- Firmware volume (Framework) -------------------------------------------
constexpr EFI_GUID EFI_FIRMWARE_VOLUME_PROTOCOL_GUID = {
    0x389F751F, 0x1838, 0x4388, {0x83, 0x90, 0xCD, 0x81, 0x54, 0xBD, 0x27, 0xF8}};

// The EFI_SECTION_ values are what a caller passes to ReadSection as SectionType to pick one kind
// of section out of a file.
constexpr uint8_t EFI_SECTION_PE32 = 0x10;
constexpr uint8_t EFI_SECTION_DXE_DEPEX = 0x13;
constexpr uint8_t EFI_SECTION_USER_INTERFACE = 0x15;
constexpr uint8_t EFI_SECTION_RAW = 0x19;

// The firmware fills this table and callers reach its members by offset, so no slot may be added,
// dropped or moved. Members typed void* only hold their 8-byte place and cannot be called without
// a cast.
struct EFI_FIRMWARE_VOLUME_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes);
  EFI_STATUS(EFIAPI* ReadFile)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid, void** Buffer,
                               UINTN* BufferSize, uint8_t* FoundType, uint32_t* FileAttributes,
                               uint32_t* AuthenticationStatus);
  // SectionInstance tells sections of the same type in one file apart, counting from 0.
  EFI_STATUS(EFIAPI* ReadSection)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid,
                                  uint8_t SectionType, UINTN SectionInstance, void** Buffer, UINTN* BufferSize,
                                  uint32_t* AuthenticationStatus);
  void* WriteFile;
  void* GetNextFile;
  // A 4-byte member among 8-byte ones: it sits at offset 48, and the compiler pads 4 bytes so that
  // ParentHandle lands at 56.
  uint32_t KeySize;
  EFI_HANDLE ParentHandle;
};
// Two 8-byte pointers come first, hence 16. The check also stops a build with 4-byte pointers,
// where the offset would be 8.
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ReadFile) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ReadSection) == 24);

// ---- MP services (Framework) -------------------------------------------------
constexpr EFI_GUID FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID = {
    0xF33261E7, 0x23CB, 0x11D5, {0xBD, 0x5C, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Runs on the application processors and receives the ProcArgument given to StartupAllAPs. EFIAPI
// must stay on the procedure, since the firmware calls it with that convention.
typedef void(EFIAPI* FRAMEWORK_EFI_AP_PROCEDURE)(void* Buffer);

struct FRAMEWORK_EFI_MP_SERVICES_PROTOCOL {
  void* GetGeneralMPInfo;
  void* GetProcessorContext;
  // A null WaitEvent makes the call block until the processors finish, and a timeout of 0 means no
  // limit. SingleThread true runs them one after another instead of together.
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

// ---- Boot script save (Framework) --------------------------------------------
constexpr EFI_GUID EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID = {
    0x470E1529, 0xB79E, 0x4E32, {0xA0, 0xFE, 0x6A, 0x15, 0x6D, 0x29, 0xF9, 0xB2}};

// The opcode decides which variadic arguments Write expects after it.
constexpr uint16_t EFI_BOOT_SCRIPT_IO_WRITE_OPCODE = 0x00;
constexpr uint16_t EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x02;
constexpr uint16_t EFI_BOOT_SCRIPT_MEM_POLL_OPCODE = 0x09;
constexpr uint16_t EFI_ACPI_S3_RESUME_SCRIPT_TABLE = 0x00;

// The width is the base-2 logarithm of the access size: 0 gives 1 byte, 2 gives 1 << 2 = 4 bytes.
constexpr uint32_t EfiBootScriptWidthUint8 = 0;
constexpr uint32_t EfiBootScriptWidthUint32 = 2;

// The compiler cannot check or convert the variadic arguments of Write, so a caller must give each
// one the exact type its opcode expects; an int literal passed for a 64-bit address or count needs
// a cast.
struct EFI_BOOT_SCRIPT_SAVE_PROTOCOL {
  // Opcode arguments follow as variadic arguments (see the opcode list).
  EFI_STATUS(EFIAPI* Write)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, uint16_t OpCode, ...);
  EFI_STATUS(EFIAPI* CloseTable)(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* This, uint16_t TableName, EFI_PHYSICAL_ADDRESS* Address);
};

// ---- ACPI table (UEFI) and ACPI support (Framework) -------------------------
constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

struct EFI_ACPI_TABLE_PROTOCOL {
  // TableKey receives the key that UninstallAcpiTable later needs, so a caller that may remove the
  // table has to keep it.
  EFI_STATUS(EFIAPI* InstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, void* AcpiTableBuffer,
                                       UINTN AcpiTableBufferSize, UINTN* TableKey);
  EFI_STATUS(EFIAPI* UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);
};

constexpr EFI_GUID EFI_ACPI_SUPPORT_PROTOCOL_GUID = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};

struct EFI_ACPI_SUPPORT_PROTOCOL {
  // Tables are fetched by position, not by signature: a caller looking for one steps Index up from
  // 0 until the call fails.
  EFI_STATUS(EFIAPI* GetAcpiTable)(EFI_ACPI_SUPPORT_PROTOCOL* This, int64_t Index, void** Table, uint32_t* Version,
                                   UINTN* Handle);
  void* SetAcpiTable;
  void* PublishTables;
};

// ---- CPU I/O (Framework) -------------------------------------------------------
constexpr EFI_GUID EFI_CPU_IO_PROTOCOL_GUID = {
    0xB0732526, 0x38C8, 0x4B40, {0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45}};

constexpr uint32_t EfiCpuIoWidthUint8 = 0;

// Declared ahead because the function type below names the struct before its members are known.
struct EFI_CPU_IO_PROTOCOL;
// Count is in units of Width, not bytes. Buffer is a pointer for writes too, so even a single
// value must be passed by address.
typedef EFI_STATUS(EFIAPI* EFI_CPU_IO_PROTOCOL_IO_MEM)(EFI_CPU_IO_PROTOCOL* This, uint32_t Width, uint64_t Address,
                                                       UINTN Count, void* Buffer);
struct EFI_CPU_IO_PROTOCOL_ACCESS {
  EFI_CPU_IO_PROTOCOL_IO_MEM Read;
  EFI_CPU_IO_PROTOCOL_IO_MEM Write;
};
struct EFI_CPU_IO_PROTOCOL {
  EFI_CPU_IO_PROTOCOL_ACCESS Mem;
  EFI_CPU_IO_PROTOCOL_ACCESS Io;
};
// Mem is a pair of 8-byte pointers, Read and Write, which puts Io at 16.
static_assert(offsetof(EFI_CPU_IO_PROTOCOL, Io) == 16);

// ---- SMM base (Framework) -------------------------------------------------------
constexpr EFI_GUID EFI_SMM_BASE_PROTOCOL_GUID = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};

struct EFI_SMM_BASE_PROTOCOL;
// The answer comes back through the InSmm pointer; the return value is only the status of the
// call.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);

struct EFI_SMM_BASE_PROTOCOL {
  void* Register;
  void* UnRegister;
  void* Communicate;
  void* RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  void* SmmAllocatePool;
  void* SmmFreePool;
  void* GetSmstLocation;
};
// Four 8-byte slots precede InSmm: 4 * 8 = 0x20.
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 0x20);
