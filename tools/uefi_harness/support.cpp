// Small helpers of the harness and the files it reads from its own volume.
#include "interfaces/uefi/loaded_image.h"
#include "interfaces/uefi/simple_file_system.h"
#include "tools/uefi_harness/harness.h"

// Holds the firmware table pointers and image handle the harness shares, along with helpers for
// memory, text, files and the memory map. The globals start out null, so they must be set before
// AllocateZeroed, ReadBootFile or MemoryTypeAt runs; the comparing, copying and summing helpers
// need no firmware service. Buffers from AllocateZeroed and ReadBootFile are pool memory that the
// caller releases with FreePool.
EFI_SYSTEM_TABLE* gST;
EFI_BOOT_SERVICES* gBS;
EFI_RUNTIME_SERVICES* gRT;
EFI_HANDLE gHarnessImage;

void* AllocateZeroed(UINTN Size) {
  void* Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  gBS->SetMem(Buffer, Size, 0);
  return Buffer;
}

bool SameText(const char* A, const char* B) {
  while (*A != 0 && *A == *B) ++A, ++B;
  // The loop stops at the first difference or at the end of A, so "ab" against "abc" compares 0
  // with 'c' and fails.
  return *A == *B;
}

bool SameBytes(const void* A, const void* B, size_t Count) {
  auto* X = static_cast<const uint8_t*>(A);
  auto* Y = static_cast<const uint8_t*>(B);
  for (size_t I = 0; I < Count; ++I)
    if (X[I] != Y[I]) return false;
  return true;
}

// Copies upwards byte by byte, so the ranges must not overlap with the destination above the
// source.
void CopyMemory(void* Destination, const void* Source, size_t Count) {
  auto* D = static_cast<uint8_t*>(Destination);
  auto* S = static_cast<const uint8_t*>(Source);
  for (size_t I = 0; I < Count; ++I) D[I] = S[I];
}

// The sum wraps at 256: 0xF0 and 0x20 give 0x10. An ACPI table with a correct checksum sums to 0.
uint8_t ByteSum(const void* Data, size_t Count) {
  auto* Bytes = static_cast<const uint8_t*>(Data);
  uint8_t Sum = 0;
  for (size_t I = 0; I < Count; ++I) Sum = uint8_t(Sum + Bytes[I]);
  return Sum;
}

// Reads from the volume the harness image was loaded from. Data and Size are written only on
// success.
EFI_STATUS ReadBootFile(const CHAR16* Path, uint8_t** Data, UINTN* Size) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gHarnessImage, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void**)&Loaded);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Volume = nullptr;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void**)&Volume);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL* Root = nullptr;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL* File = nullptr;
  Status = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    Root->Close(Root);
    return Status;
  }
  // Every file the harness reads is far below this; a larger one is an error.
  constexpr UINTN Capacity = 4 * 1024 * 1024;
  uint8_t* Buffer = static_cast<uint8_t*>(AllocateZeroed(Capacity));
  UINTN Read = Capacity;
  Status = Buffer ? File->Read(File, &Read, Buffer) : EFI_OUT_OF_RESOURCES;
  File->Close(File);
  Root->Close(Root);
  // A completely filled buffer cannot be told from a cut-off larger file, so a file of exactly 4
  // MiB is refused too.
  if (!EFI_ERROR(Status) && Read == Capacity) Status = EFI_BAD_BUFFER_SIZE;
  if (EFI_ERROR(Status)) {
    if (Buffer) gBS->FreePool(Buffer);
    return Status;
  }
  *Data = Buffer;
  *Size = Read;
  return EFI_SUCCESS;
}

bool MemoryTypeAt(uint64_t Address, uint32_t* Type) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  uint32_t Version = 0;
  // This call is meant to fail for lack of space; it only fetches the map size and the descriptor
  // size.
  gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // Allocating the buffer can add descriptors of its own.
  Size += 8 * DescriptorSize;
  auto* Map = static_cast<uint8_t*>(AllocateZeroed(Size));
  if (Map == nullptr) return false;
  bool Found = false;
  if (!EFI_ERROR(
          gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(Map), &Key, &DescriptorSize, &Version))) {
    // Steps by the reported DescriptorSize because the firmware's descriptors may be larger than
    // the declared structure.
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      auto* D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(Map + Offset);
      // Subtracting the start avoids computing an end address that could overflow.
      if (Address >= D->PhysicalStart && Address - D->PhysicalStart < D->NumberOfPages * EFI_PAGE_SIZE) {
        *Type = D->Type;
        Found = true;
        break;
      }
    }
  }
  gBS->FreePool(Map);
  return Found;
}
