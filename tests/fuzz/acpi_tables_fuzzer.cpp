// libFuzzer target: arbitrary section lists through LoadAcpiTables (read,
// _PSS and CpuSsdt patching, reserved-memory copies, installation). The
// firmware services here hand out heap buffers of exactly the requested size,
// so AddressSanitizer sees any access outside a section or a table, and every
// buffer still live after the step must be one the step keeps.
//
// Input: PmFeatureFlags (4 bytes, little-endian), PStateCount, policy bits
// (bit 0 EnableZentrill, bit 1 CtdpAcpiTable = 1), the lowest-frequency-mode
// and maximum non-turbo ratios of MSR 0xCE, then the file's sections as an FFS
// file carries them (3-byte size, type, data; 4-byte aligned).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "coretune/acpi_tables.h"
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "generated/dxe_driver_images.h"
#include "sim/board/board.h"
#include "sim/profile/profile.h"

namespace {

const uint8_t* gSections = nullptr;
size_t gSectionsSize = 0;
std::set<void*> gLive;

EFI_BOOT_SERVICES gBs;
EFI_SYSTEM_TABLE gSt;
EFI_FIRMWARE_VOLUME_PROTOCOL gFv;
EFI_ACPI_TABLE_PROTOCOL gAcpi;
PmNvsArea gNvs;
PmNvsAreaProtocol gNvsProtocol = {&gNvs};
PmFunctionEnables gEnables;
PmPowerLimitSettings gLimits;
PmPolicyConfig gConfig;

void* Take(size_t Size) {
  void* P = std::malloc(Size == 0 ? 1 : Size);
  gLive.insert(P);
  return P;
}

void Give(void* P) {
  if (gLive.erase(P) == 0) std::abort();  // double free or foreign pointer
  std::free(P);
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, void** Buffer) {
  *Buffer = Take(Size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FreePool(void* Buffer) {
  Give(Buffer);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  *Memory = reinterpret_cast<uintptr_t>(Take(Pages * 4096));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN) {
  Give(reinterpret_cast<void*>(static_cast<uintptr_t>(Memory)));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN* Count,
                                     EFI_HANDLE** Buffer) {
  *Buffer = static_cast<EFI_HANDLE*>(Take(sizeof(EFI_HANDLE)));
  (*Buffer)[0] = &gFv;
  *Count = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE, const EFI_GUID*, void** Interface) {
  *Interface = &gFv;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID*, void*, void**) { return EFI_NOT_FOUND; }
// CopyMem moves overlapping bytes, as the firmware's does.
void EFIAPI CopyMem(void* Destination, const void* Source, UINTN Length) { std::memmove(Destination, Source, Length); }
void EFIAPI SetMem(void* Buffer, UINTN Size, uint8_t Value) { std::memset(Buffer, Value, Size); }

EFI_STATUS EFIAPI ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL*, const EFI_GUID*, void**, UINTN*, uint8_t*, uint32_t*,
                           uint32_t*) {
  return EFI_SUCCESS;
}

// The Instance-th raw section of the input, in a buffer of exactly its size.
EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL*, const EFI_GUID*, uint8_t Type, UINTN Instance,
                              void** Buffer, UINTN* Size, uint32_t*) {
  size_t Offset = 0;
  UINTN Seen = 0;
  while (Offset + 4 <= gSectionsSize) {
    const uint8_t* H = gSections + Offset;
    size_t SectionSize = H[0] | H[1] << 8 | H[2] << 16;
    if (SectionSize < 4 || SectionSize > gSectionsSize - Offset) break;
    if (H[3] == Type && Seen++ == Instance) {
      size_t DataSize = SectionSize - 4;
      void* Data = Take(DataSize);
      std::memcpy(Data, H + 4, DataSize);
      *Buffer = Data;
      *Size = DataSize;
      return EFI_SUCCESS;
    }
    Offset = (Offset + SectionSize + 3) & ~size_t(3);
  }
  return EFI_NOT_FOUND;
}

// The table is read whole, as a real protocol copies it.
EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL*, void* Table, UINTN Size, UINTN* Key) {
  if (Size < sizeof(AcpiTableHeader)) std::abort();
  volatile uint8_t Sum = 0;
  for (UINTN I = 0; I < Size; ++I) Sum = uint8_t(Sum + static_cast<const uint8_t*>(Table)[I]);
  *Key = 1;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static sim::Profile Profile = sim::ParseProfile(R"({"name": "fuzz", "cpu": {"threads": 1}})", "fuzz.json");
  static sim::Board Board(Profile);
  sim::SetActiveBoard(&Board);
  gBs.AllocatePool = AllocatePool;
  gBs.FreePool = FreePool;
  gBs.AllocatePages = AllocatePages;
  gBs.FreePages = FreePages;
  gBs.LocateHandleBuffer = LocateHandleBuffer;
  gBs.HandleProtocol = HandleProtocol;
  gBs.LocateProtocol = LocateProtocol;
  gBs.CopyMem = CopyMem;
  gBs.SetMem = SetMem;
  gSt.BootServices = &gBs;
  gFv.ReadFile = ReadFile;
  gFv.ReadSection = ReadSection;
  gAcpi.InstallAcpiTable = InstallAcpiTable;
  gConfig.FunctionEnables = &gEnables;
  gConfig.PowerLimits = &gLimits;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 8) return 0;
  // A freshly loaded image, whose entry convention kept this target's service tables.
  CoreTuneDxeImage.LoadImageState(CoreTuneDxeImage);
  CoreTuneDxeImage.KeepServiceTables(&gSt, &gSt);
  gNvs = {};
  std::memcpy(&gNvs.PmFeatureFlags, Data, 4);
  gCoreTune.NvsProtocol = &gNvsProtocol;
  gCoreTune.Config = &gConfig;
  gCoreTune.AcpiTable = &gAcpi;
  gEnables.Flags = (Data[5] & 1) != 0 ? EnableZentrill : 0;
  gLimits.CtdpAcpiTable = (Data[5] >> 1) & 1;
  gCoreTune.PStateCount = Data[4] & 0x1F;
  for (unsigned I = 0; I < PStateMaxEntries; ++I) {
    gCoreTune.PStates.Entries[I].Index = I;
    gCoreTune.PStates.Entries[I].Ratio = uint16_t(Data[6 + (I & 1)] + I);
    gCoreTune.PStates.Entries[I].Power = 1000u * I;
  }
  sim::ActiveBoard()->PokeMsr(0, MSR_PLATFORM_INFO, uint64_t(Data[6]) << 40 | uint64_t(Data[7]) << 8);
  gSections = Data + 8;
  gSectionsSize = Size - 8;

  EFI_STATUS Status = LoadAcpiTables();

  // Only the reserved-memory copies may outlive the step, and only after success.
  std::set<void*> Kept;
  for (unsigned I = 0; I < SsdtCount; ++I)
    if (gCoreTune.Ssdt[I] != nullptr) Kept.insert(gCoreTune.Ssdt[I]);
  if (EFI_ERROR(Status) && !Kept.empty()) std::abort();
  if (Kept != gLive) std::abort();
  for (void* P : Kept) Give(P);
  return 0;
}
