// Interface records FlashMirrorDxe publishes or consumes, with their GUIDs.
// Byte layouts are fixed by the components on the other side; they are pinned below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fwsupport/uefi.h"

// ---- Published: the two functions a later caller runs in the same boot ----------------
constexpr EFI_GUID REGION_MIRROR_PROTOCOL_GUID = {
    0x1EE87EC4, 0x50B8, 0x45B2, {0x8D, 0x60, 0x9D, 0xC7, 0x28, 0x23, 0x34, 0x1A}};

// Both members ignore whatever arguments a caller passes.
struct RegionMirrorProtocol {
  EFI_STATUS(EFIAPI* ProcessBackupRequest)();
  EFI_STATUS(EFIAPI* FinishBackupRequest)();
};
static_assert(offsetof(RegionMirrorProtocol, ProcessBackupRequest) == 0x00);
static_assert(offsetof(RegionMirrorProtocol, FinishBackupRequest) == 0x08);
static_assert(sizeof(RegionMirrorProtocol) == 0x10);

// ---- Backup request and boot-identify variables -----------------------------------------
constexpr EFI_GUID BACKUP_REQUEST_VARIABLE_GUID = {
    0xD6AAEF94, 0xC251, 0x42E4, {0xB9, 0xEC, 0x26, 0xF0, 0xEA, 0x45, 0xED, 0xA8}};
constexpr EFI_GUID BIOS_BOOT_IDENTIFY_VARIABLE_GUID = {
    0x4EFDD949, 0xE871, 0x4A21, {0x96, 0xB6, 0xB1, 0x61, 0xB2, 0x71, 0xB9, 0xBF}};

enum BackupRequest : uint8_t {
  NoBackupRequest = 0,
  MirrorAfterReset = 1,
  MirrorNow = 2,
};

constexpr uint32_t BackupVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                              EFI_VARIABLE_RUNTIME_ACCESS;

struct BiosBootIdentifyRecord {
  uint8_t Header;
  uint8_t PrimaryImageId[48];
  uint8_t BackupImageId[48];
};
static_assert(offsetof(BiosBootIdentifyRecord, PrimaryImageId) == 1);
static_assert(offsetof(BiosBootIdentifyRecord, BackupImageId) == 49);
static_assert(sizeof(BiosBootIdentifyRecord) == 97);

// ---- Board management controller ----------------------------------------------------------
constexpr EFI_GUID IPMI_TRANSPORT_PROTOCOL_GUID = {
    0x6BB945E8, 0x3743, 0x433E, {0xB9, 0x0E, 0x29, 0xB3, 0x0D, 0x5D, 0xC6, 0x30}};

// The response buffer receives the completion code first, then the response data.
struct IpmiTransportProtocol {
  void* Reserved;
  EFI_STATUS(EFIAPI* SendIpmiCommand)(IpmiTransportProtocol* This, uint8_t NetFunction, uint8_t Lun,
                                      uint8_t Command, uint8_t* RequestData, uint8_t RequestDataSize,
                                      uint8_t* ResponseData, uint8_t* ResponseDataSize);
};
static_assert(offsetof(IpmiTransportProtocol, SendIpmiCommand) == 0x08);

constexpr uint8_t IPMI_NETFN_CHASSIS = 0x00;
constexpr uint8_t IPMI_CHASSIS_GET_STATUS = 0x01;
constexpr uint8_t IPMI_CHASSIS_SET_FRONT_PANEL_ENABLES = 0x0A;
// Set Front Panel Button Enables, request byte: bit set = button disabled.
constexpr uint8_t FRONT_PANEL_DISABLE_POWER_OFF = 1u << 0;
constexpr uint8_t FRONT_PANEL_DISABLE_RESET = 1u << 1;
constexpr uint8_t FRONT_PANEL_DISABLE_DIAGNOSTIC = 1u << 2;

// ---- Boot-message console -------------------------------------------------------------
constexpr EFI_GUID BOOT_MESSAGE_PROTOCOL_GUID = {
    0x8A91B1E1, 0x56C7, 0x4ADC, {0xAB, 0xEB, 0x1C, 0x2C, 0xA1, 0x72, 0x9E, 0xFF}};

struct BootMessageProtocol {
  void* Reserved;
  EFI_STATUS(EFIAPI* ShowMessage)(const CHAR16* Message);
};
static_assert(offsetof(BootMessageProtocol, ShowMessage) == 0x08);

// ---- SPI host controller ---------------------------------------------------------------
constexpr EFI_GUID PCH_SPI_PROTOCOL_GUID = {
    0xF8B84AE6, 0x8465, 0x4F95, {0x9F, 0x0B, 0xEA, 0xAA, 0x37, 0xC6, 0x15, 0x5A}};

constexpr unsigned SpiOpcodeMenuSize = 8;

struct SpiOpcodeMenuEntry {
  uint32_t FrequencyCode;
  uint32_t Operation;
};

struct SpiInitTable {
  uint8_t PrefixOpcode[2];
  uint16_t Reserved0;
  SpiOpcodeMenuEntry OpcodeMenu[SpiOpcodeMenuSize];
  uint32_t Reserved1;
  uint64_t Reserved2;
  uint64_t BiosStartOffset;  // flash linear address of the BIOS image's first byte
  uint64_t BiosSize;
};
static_assert(offsetof(SpiInitTable, PrefixOpcode) == 0x00);
static_assert(offsetof(SpiInitTable, OpcodeMenu) == 0x04);
static_assert(offsetof(SpiInitTable, OpcodeMenu[7].Operation) == 0x40);
static_assert(offsetof(SpiInitTable, Reserved1) == 0x44);
static_assert(offsetof(SpiInitTable, Reserved2) == 0x48);
static_assert(offsetof(SpiInitTable, BiosStartOffset) == 0x50);
static_assert(offsetof(SpiInitTable, BiosSize) == 0x58);
static_assert(sizeof(SpiInitTable) == 96);

// Opcode menu entries this driver issues, and the prefix slots.
constexpr uint8_t SpiMenuReadJedecId = 0;
constexpr uint8_t SpiMenuReadStatus = 2;
constexpr uint8_t SpiMenuEraseSector = 4;
constexpr uint8_t SpiMenuProgram = 6;
constexpr uint8_t SpiMenuWriteStatus = 7;
constexpr uint8_t SpiPrefixWriteEnable = 0;
constexpr uint8_t SpiPrefixWriteStatusEnable = 1;

// Addressing of Execute: the whole flash (linear) or offsets in the BIOS image.
constexpr uint32_t SpiRegionLinear = 0;
constexpr uint32_t SpiRegionBios = 1;

struct PchSpiProtocol;
typedef EFI_STATUS(EFIAPI* PCH_SPI_INIT)(PchSpiProtocol* This, SpiInitTable* InitTable);
typedef EFI_STATUS(EFIAPI* PCH_SPI_EXECUTE)(PchSpiProtocol* This, uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex,
                                            BOOLEAN DataCycle, BOOLEAN Atomic, BOOLEAN ShiftOut, UINTN Address,
                                            uint32_t DataByteCount, uint8_t* Buffer, uint32_t SpiRegionType);
struct PchSpiProtocol {
  void* Reserved;
  PCH_SPI_INIT Init;
  PCH_SPI_EXECUTE Execute;
};
static_assert(offsetof(PchSpiProtocol, Init) == 0x08);
static_assert(offsetof(PchSpiProtocol, Execute) == 0x10);

// ---- Flash commands posted to the SMM handler -------------------------------------------------
constexpr EFI_GUID SPI_SMM_REQUEST_PROTOCOL_GUID = {
    0x91BA534A, 0x8E06, 0x4CA6, {0x89, 0x15, 0x5F, 0x25, 0x8B, 0xE1, 0xDC, 0x9C}};

constexpr uint32_t SpiSmmRequestDataSize = 0x80000;

struct SpiSmmRequest {
  EFI_STATUS Status;  // preset to EFI_DEVICE_ERROR by the poster, the handler's result
  uint8_t Busy;       // 1 while a request is posted
  uint8_t OpcodeIndex;
  uint8_t PrefixOpcodeIndex;
  BOOLEAN DataCycle;
  BOOLEAN Atomic;
  BOOLEAN ShiftOut;
  uint16_t Reserved;
  uint64_t Address;
  uint32_t DataByteCount;
  uint8_t Data[SpiSmmRequestDataSize];
  uint32_t SpiRegionType;
};
static_assert(offsetof(SpiSmmRequest, Status) == 0x00);
static_assert(offsetof(SpiSmmRequest, Busy) == 0x08);
static_assert(offsetof(SpiSmmRequest, OpcodeIndex) == 0x09);
static_assert(offsetof(SpiSmmRequest, PrefixOpcodeIndex) == 0x0A);
static_assert(offsetof(SpiSmmRequest, DataCycle) == 0x0B);
static_assert(offsetof(SpiSmmRequest, Atomic) == 0x0C);
static_assert(offsetof(SpiSmmRequest, ShiftOut) == 0x0D);
static_assert(offsetof(SpiSmmRequest, Address) == 0x10);
static_assert(offsetof(SpiSmmRequest, DataByteCount) == 0x18);
static_assert(offsetof(SpiSmmRequest, Data) == 0x1C);
static_assert(offsetof(SpiSmmRequest, SpiRegionType) == 0x8001C);
static_assert(sizeof(SpiSmmRequest) == 0x80020);

// ---- Flash part interface (filled by a part driver's probe) -------------------------------
struct FlashPartInterface {
  EFI_STATUS (*EraseBlock)(uint64_t Address);
  EFI_STATUS (*ProgramBytes)(uint64_t Address, const uint8_t* Data, uint32_t* Length);
  BOOLEAN (*CheckErased)(uint64_t Address, BOOLEAN* Failed, EFI_STATUS* Status);
  BOOLEAN (*CheckProgrammed)(uint64_t Address, const uint8_t* Data, uint32_t Length, BOOLEAN* Failed,
                             EFI_STATUS* Status);
  void (*EnableBlockWrite)(uint64_t Address);
  void (*DisableBlockWrite)(uint64_t Address);
  void (*EnableDeviceWrite)();
  void (*DisableDeviceWrite)();
  void (*ConvertPointers)(EFI_RUNTIME_SERVICES* RuntimeServices);
};
static_assert(offsetof(FlashPartInterface, EraseBlock) == 0x00);
static_assert(offsetof(FlashPartInterface, CheckErased) == 0x10);
static_assert(offsetof(FlashPartInterface, EnableDeviceWrite) == 0x30);
static_assert(offsetof(FlashPartInterface, ConvertPointers) == 0x40);

typedef BOOLEAN (*FlashPartProbe)(uint64_t Address, const FlashPartInterface** Interface);

// ---- Region descriptors ---------------------------------------------------------------------
struct BackupRegion {
  uint64_t Address;  // in the memory-mapped flash window
  uint32_t Size;
};
static_assert(offsetof(BackupRegion, Size) == 8);

struct BackupRegionEntry {
  BackupRegion Source;
  BackupRegion Destination;
};

// ---- SPI part identification ---------------------------------------------------------------
struct SpiDeviceRecord {
  uint8_t IdByte2;  // second JEDEC ID byte
  uint8_t IdByte3;  // third JEDEC ID byte
  uint16_t Reserved;
  uint32_t Size;  // bytes
};
static_assert(offsetof(SpiDeviceRecord, Size) == 4);
static_assert(sizeof(SpiDeviceRecord) == 8);

// A row's devices are DeviceCount consecutive records of the device list from FirstDevice.
struct SpiVendorRow {
  uint8_t ManufacturerId;
  uint8_t FirstDevice;
  uint8_t DeviceCount;
};
