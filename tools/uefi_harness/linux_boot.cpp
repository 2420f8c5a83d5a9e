// The consumer the tables exist for: after the last checks, the harness starts
// the Linux kernel from its own disk through the core's loader (the kernel's
// EFI stub), so the kernel meets the ACPI tables exactly as the drivers left
// them. What the guest must find is handed over on the kernel command line:
// the SHA-256 of every table in the XSDT, of the reserved-memory copies the
// ASL code loads at run time, and the feature flags that decide which of those
// it loads, and for a guest that suspends to RAM, where the NVS area lies and
// the byte the boot script writes to the software-SMI port on resume. The same
// digests are printed for the run script.
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/uefi/loaded_image.h"
#include "tools/uefi_harness/harness.h"
#include "tools/uefi_harness/sha256.h"

namespace {

constexpr EFI_GUID DevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr uint8_t MediaDevicePath = 4, FilePathSubType = 4;
constexpr uint8_t EndDevicePath = 0x7F, EndEntireSubType = 0xFF;

const CHAR16 KernelPath[] = u"\\linux\\vmlinuz";
// Only emergencies on the console (the guest reads the kernel log itself); a
// panic restarts the machine at once, which the harness then reports as a third
// boot; no_timer_check because a busy host can starve the guest's timer test.
const char BaseCommandLine[] = "initrd=\\linux\\initrd.img console=ttyS0,115200 loglevel=1 panic=-1 no_timer_check";

// x86 kernels take at most 2048 bytes of command line.
constexpr size_t CommandLineCapacity = 2048;

struct CommandLine {
  char Text[CommandLineCapacity];
  size_t Length;
  bool Overflow;
};

void Append(CommandLine& C, const char* Text) {
  for (; *Text; ++Text) {
    if (C.Length + 1 >= CommandLineCapacity) {
      C.Overflow = true;
      return;
    }
    C.Text[C.Length++] = *Text;
  }
  C.Text[C.Length] = 0;
}

void AppendHex(CommandLine& C, uint64_t Value) {
  char Buffer[19] = "0x";
  int Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) ++Digits;
  for (int I = 0; I < Digits; ++I) Buffer[2 + I] = "0123456789ABCDEF"[(Value >> (4 * (Digits - 1 - I))) & 0xF];
  Buffer[2 + Digits] = 0;
  Append(C, Buffer);
}

// An OEM table ID or signature as one command-line word: trailing blanks and
// zeros dropped, anything but letters and digits as '_'.
void TableName(const char* Field, unsigned Size, char* Out) {
  unsigned End = Size;
  while (End > 0 && (Field[End - 1] == ' ' || Field[End - 1] == 0)) --End;
  for (unsigned I = 0; I < End; ++I) {
    char Ch = Field[I];
    bool Plain = (Ch >= 'A' && Ch <= 'Z') || (Ch >= 'a' && Ch <= 'z') || (Ch >= '0' && Ch <= '9');
    Out[I] = Plain ? Ch : '_';
  }
  Out[End] = 0;
}

void DigestText(const void* Data, size_t Size, char Out[65]) {
  uint8_t Digest[32];
  Sha256(Data, Size, Digest);
  for (unsigned I = 0; I < 32; ++I) {
    Out[2 * I] = "0123456789abcdef"[Digest[I] >> 4];
    Out[2 * I + 1] = "0123456789abcdef"[Digest[I] & 0xF];
  }
  Out[64] = 0;
}

// "SIG:ID:SHA256" for the command line, and "harness: table SIG ID LENGTH SHA256" for the script.
void DescribeTable(CommandLine& C, const char* Kind, const EFI_ACPI_DESCRIPTION_HEADER* T, bool First) {
  char Signature[5], Id[9], Digest[65];
  TableName(T->Signature, 4, Signature);
  TableName(T->OemTableId, 8, Id);
  DigestText(T, T->Length, Digest);
  Print("harness: ");
  Print(Kind);
  Print(" ");
  Print(Signature);
  Print(" ");
  Print(Id[0] ? Id : "-");
  Print(" ");
  PrintDec(T->Length);
  Print(" ");
  PrintLine(Digest);
  if (!First) Append(C, ",");
  Append(C, Signature);
  Append(C, ":");
  Append(C, Id);
  Append(C, ":");
  Append(C, Digest);
}

uint32_t Read32(const uint8_t* P) {
  uint32_t V;
  CopyMemory(&V, P, sizeof V);
  return V;
}

// The reserved-memory copies behind CpuSsdt's SSDT package; only with
// MultiThread are they kept (without it the package points at released pool).
void DescribeRunTimeCopies(CommandLine& C, uint32_t Flags) {
  if ((Flags & PmfMultiThread) == 0) return;
  const EFI_ACPI_DESCRIPTION_HEADER* CpuSsdt = nullptr;
  for (unsigned I = 0; I < XsdtEntryCount() && CpuSsdt == nullptr; ++I) {
    const EFI_ACPI_DESCRIPTION_HEADER* T = XsdtEntry(I);
    if (T && SameBytes(T->Signature, "SSDT", 4) && SameBytes(T->OemTableId, "CpuSsdt\0", 8)) CpuSsdt = T;
  }
  if (CpuSsdt == nullptr) return;
  auto* Bytes = reinterpret_cast<const uint8_t*>(CpuSsdt);
  const uint8_t* Package = nullptr;
  for (uint32_t P = sizeof(EFI_ACPI_DESCRIPTION_HEADER); P + 6 <= CpuSsdt->Length && Package == nullptr; ++P)
    if (SameBytes(Bytes + P, "\x08SSDT\x12", 6)) Package = Bytes + P;
  if (Package == nullptr) return;
  Append(C, " ct_copies=");
  bool First = true;
  for (unsigned Entry = 1; Entry < 4; ++Entry) {
    uint32_t Address = Read32(Package + 20 + 20 * Entry);
    uint32_t Length = Read32(Package + 25 + 20 * Entry);
    auto* Copy = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(uint64_t(Address));
    if (Address == 0 || Length < sizeof(EFI_ACPI_DESCRIPTION_HEADER) || Copy->Length != Length) continue;
    DescribeTable(C, "copy", Copy, First);
    First = false;
  }
}

void BuildCommandLine(CommandLine& C, const char* Extra) {
  C.Length = 0;
  C.Overflow = false;
  C.Text[0] = 0;
  Append(C, BaseCommandLine);
  Append(C, Extra);
  PmNvsAreaProtocol* Nvs = nullptr;
  uint32_t Flags = 0;
  if (!EFI_ERROR(gBS->LocateProtocol(&PM_NVS_AREA_PROTOCOL_GUID, nullptr, (void**)&Nvs)) && Nvs && Nvs->Area) {
    Flags = Nvs->Area->PmFeatureFlags;
    // Where the area lies and what S3 resume replays, for a guest that suspends.
    Append(C, " ct_nvs=");
    AppendHex(C, reinterpret_cast<uint64_t>(Nvs->Area));
  }
  PmPolicyProtocol* Policy = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&PM_POLICY_PROTOCOL_GUID, nullptr, (void**)&Policy)) && Policy && Policy->Config) {
    Append(C, " ct_swsmi=");
    AppendHex(C, Policy->Config->ResumeSwSmiValue);
  }
  Append(C, " ct_pmff=");
  AppendHex(C, Flags);
  Append(C, " ct_tables=");
  bool First = true;
  for (unsigned I = 0; I < XsdtEntryCount(); ++I)
    if (const EFI_ACPI_DESCRIPTION_HEADER* T = XsdtEntry(I)) {
      DescribeTable(C, "table", T, First);
      First = false;
    }
  DescribeRunTimeCopies(C, Flags);
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  auto* Node = reinterpret_cast<const uint8_t*>(Path);
  UINTN Size = 0;
  while (!(Node[Size] == EndDevicePath && Node[Size + 1] == EndEntireSubType)) {
    UINTN Length = Node[Size + 2] | Node[Size + 3] << 8;
    if (Length < 4) return 0;
    Size += Length;
  }
  return Size;
}

// The volume's device path with the kernel's file path node after it, so that
// the loaded kernel's device handle is the volume (the stub reads the initrd there).
EFI_DEVICE_PATH_PROTOCOL* KernelDevicePath() {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* Volume = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gHarnessImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void**)&Loaded)) ||
      EFI_ERROR(gBS->HandleProtocol(Loaded->DeviceHandle, &DevicePathProtocolGuid, (void**)&Volume)))
    return nullptr;
  UINTN VolumeSize = DevicePathSize(Volume);
  UINTN FileNodeSize = 4 + sizeof KernelPath;
  auto* Path = static_cast<uint8_t*>(AllocateZeroed(VolumeSize + FileNodeSize + 4));
  if (Path == nullptr) return nullptr;
  CopyMemory(Path, Volume, VolumeSize);
  uint8_t* Node = Path + VolumeSize;
  Node[0] = MediaDevicePath;
  Node[1] = FilePathSubType;
  Node[2] = uint8_t(FileNodeSize);
  Node[3] = uint8_t(FileNodeSize >> 8);
  CopyMemory(Node + 4, KernelPath, sizeof KernelPath);
  Node += FileNodeSize;
  Node[0] = EndDevicePath;
  Node[1] = EndEntireSubType;
  Node[2] = 4;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
}

}  // namespace

void StartLinux(const char* Extra) {
  static CommandLine Line;
  BuildCommandLine(Line, Extra);
  if (Line.Overflow) {
    PrintLine("harness: linux not started: the kernel command line is longer than 2048 bytes");
    return;
  }
  EFI_DEVICE_PATH_PROTOCOL* Path = KernelDevicePath();
  EFI_HANDLE Kernel = nullptr;
  EFI_STATUS Status = Path ? gBS->LoadImage(FALSE, gHarnessImage, Path, nullptr, 0, &Kernel) : EFI_NOT_FOUND;
  if (Status == EFI_NOT_FOUND) {
    PrintLine("harness: linux not started: no kernel on the disk");
    return;
  }
  if (EFI_ERROR(Status)) {
    Print("harness: linux not started: LoadImage status ");
    PrintHex(Status);
    PrintLine("");
    return;
  }
  static CHAR16 Options[CommandLineCapacity];
  for (size_t I = 0; I <= Line.Length; ++I) Options[I] = CHAR16(Line.Text[I]);
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void**)&Loaded))) {
    PrintLine("harness: linux not started: the loaded kernel has no loaded-image protocol");
    return;
  }
  Loaded->LoadOptions = Options;
  Loaded->LoadOptionsSize = uint32_t((Line.Length + 1) * sizeof(CHAR16));
  Print("harness: starting linux: ");
  PrintLine(Line.Text);
  UINTN ExitDataSize = 0;
  Status = gBS->StartImage(Kernel, &ExitDataSize, nullptr);
  Print("harness: linux returned to the firmware with status ");
  PrintHex(Status);
  PrintLine("");
}
