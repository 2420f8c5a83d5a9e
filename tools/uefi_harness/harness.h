// The integration harness: a UEFI application that plays the platform around
// the three driver images inside a real firmware core, loads and starts them,
// and checks what they left behind through that core.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/coretune/pm_policy.h"
#include "interfaces/uefi/acpi_table.h"
#include "interfaces/uefi/system_table.h"
#include "interfaces/videotable/system_agent_policy.h"

// ---- Console: the first serial port, one line per result ----------------------------------
void Print(const char* Text);
void PrintHex(uint64_t Value);
void PrintDec(uint64_t Value);
void PrintGuid(const EFI_GUID& Guid);
void PrintLine(const char* Text);
// "harness: dump LABEL OFFSET HEX" lines, for tools outside the guest to read back.
void DumpBytes(const char* Label, const void* Data, size_t Size);

// Records one check and prints "harness: PASS [subject ]name" or "harness: FAIL ...".
bool Check(const char* Name, bool Passed, const char* Subject = nullptr);
// As above with "(got X, expected Y)" on the line.
bool CheckValue(const char* Name, uint64_t Got, uint64_t Expected, const char* Subject = nullptr);
void PrintSummary();
// Counts carried over from the boot before a reset.
void CarryCounts(unsigned Passed, unsigned Failed);
unsigned PassedCount();
unsigned FailedCount();

// ---- Services and small helpers ----------------------------------------------------------------
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
extern EFI_HANDLE gHarnessImage;

void* AllocateZeroed(UINTN Size);
// Memory-map type of the page holding Address; false when no descriptor covers it.
bool MemoryTypeAt(uint64_t Address, uint32_t* Type);
bool SameBytes(const void* A, const void* B, size_t Count);
bool SameText(const char* A, const char* B);
void CopyMemory(void* Destination, const void* Source, size_t Count);
uint8_t ByteSum(const void* Data, size_t Count);

uint8_t InPort8(uint16_t Port);
void OutPort8(uint16_t Port, uint8_t Value);

// Reads a whole file of the volume the harness was started from.
EFI_STATUS ReadBootFile(const CHAR16* Path, uint8_t** Data, UINTN* Size);

// ---- MSR accesses that fault in this guest -------------------------------------------------------
// A general-protection fault on RDMSR/WRMSR is stepped over (a read gives 0)
// and counted by register, so a driver that touches a register the guest's
// processor lacks finishes and the report names the register. A divide error,
// invalid opcode, page fault or any other general-protection fault prints a
// failure and powers the machine off.
bool InstallMsrFaultHandler();
// Runs one faulting RDMSR through the handler, when the guest has a register that faults.
enum class SelfTest { Passed, Failed, Untried };
SelfTest MsrFaultHandlerSelfTest();
void ReportMsrFaults();

// ---- Pool buffers handed to the drivers ------------------------------------------------------
enum class PoolKind { SectionData, FileData, AcpiTableCopy };
// Wraps the core's FreePool (before any driver starts) so releases can be counted.
void StartPoolWatch();
void TrackHandedOut(const void* Buffer, PoolKind Kind);
void CountHandedOut(PoolKind Kind, unsigned* HandedOut, unsigned* FreedOnce, unsigned* FreedTwice);
// Gives the released buffers back to the core once their counts have been read.
void ReleaseQuarantine();

// ---- Platform components the drivers consume ------------------------------------------------------
struct PlatformRecords;
EFI_STATUS InstallPmPolicy();
EFI_STATUS InstallSystemAgentPolicy();
EFI_STATUS InstallFirmwareVolume(const uint8_t* Files, UINTN Size);
EFI_STATUS InstallMpServices();
EFI_STATUS InstallBootScriptSave();
EFI_STATUS InstallAcpiSupport();
EFI_STATUS InstallCpuIo();
EFI_STATUS InstallIpmiAndBootMessage();
// The processor declarations of a board's DSDT (\_PR.CPU0 to CPU7) that the processor SSDTs need.
EFI_STATUS InstallPlatformCpuTable();

// What the stand-ins saw, for the checks.
struct MpRecord {
  unsigned StartupCalls;
  unsigned ApRuns;
  uint64_t ProcessorsSeen;  // bit per processor number
  UINTN ProcessorCount;
};
extern MpRecord gMpRecord;

struct BootScriptEntry {
  uint16_t Table;
  uint16_t OpCode;
  uint32_t Width;
  uint64_t Address;
  uint64_t Count;
  uint64_t Value;
};
constexpr unsigned MaxBootScriptEntries = 128;
struct BootScriptRecord {
  unsigned Count;
  unsigned Dropped;
  BootScriptEntry Entries[MaxBootScriptEntries];
};
extern BootScriptRecord gBootScript;

struct IpmiRequest {
  uint8_t NetFunction;
  uint8_t Command;
  uint8_t DataSize;
  uint8_t Data0;
};
constexpr unsigned MaxIpmiRequests = 16;
struct StandInRecord {
  unsigned IpmiCount;
  IpmiRequest Ipmi[MaxIpmiRequests];
  unsigned MessageCount;
  CHAR16 LastMessage[128];
  unsigned CmosWrites;
};
extern StandInRecord gStandIns;

// ---- The policy records the harness publishes ---------------------------------------------------
struct PmPolicyProtocol;
struct SystemAgentPolicyProtocol;
struct GraphicsConfig;
struct PmNvsArea;
PmPolicyProtocol* HarnessPmPolicy();
GraphicsConfig* HarnessGraphicsConfig();

// The VBT the firmware volume serves, for comparison.
extern const uint8_t* gVbtData;
extern UINTN gVbtSize;

// ---- ACPI tables as the real core publishes them ----------------------------------------------------
// Entries of the XSDT the configuration table leads to; 0 when there is none.
unsigned XsdtEntryCount();
const EFI_ACPI_DESCRIPTION_HEADER* XsdtEntry(unsigned Index);

// Keeps this boot's counts in a non-volatile variable for the boot after a reset.
void SaveProgress(uint32_t Boot);

// ---- Observations where the host model may differ from the guest ----------------------------------
// Keeps the contents of the low page a zero MCHBAR points into (offsets 0x5418
// to 0x5DA7), before any driver starts; the report after the drivers checks
// that no driver touched it.
void KeepZeroMchBarPage();
void ReportRegistersAfterDrivers();
void ProbeFadtReinstall();

// ---- Checks, one set per driver -------------------------------------------------------------------
// What a driver published, on any platform: the policy or graphics record it
// was given, and the VBT file's bytes.
PmNvsArea* CheckCoreTunePublished(EFI_HANDLE Image, const PmPolicyProtocol* Policy);
void CheckVideoTable(EFI_HANDLE Image, const GraphicsConfig* Graphics, const void* Vbt, UINTN VbtSize);
// With the harness's policy, and what its stand-ins saw.
void CheckCoreTune(EFI_HANDLE Image);
// After an unload request: the published interfaces still answer.
void CheckCoreTuneStillServes();
void CheckVideoTableStillServes();
// Hands the driver FFS files to the core's dispatcher and installs the gating
// protocols one by one (the SSDT and VBT files for the firmware volume are
// given); true when FlashMirrorDxe is running.
bool DispatchDriverVolume(const uint8_t* Files, UINTN FilesSize);
// Returns only when the flow does not reset the machine.
void RunBackupRequestFirstBoot();
void CheckBackupRequestSecondBoot();

// ---- The operating system after the drivers -------------------------------------------------------
// Prints the digests of the published tables and starts the kernel from the
// harness's disk, Extra appended to its command line; returns only when the
// kernel could not be started or came back.
void StartLinux(const char* Extra = "");
