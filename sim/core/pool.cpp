// The pool: one arena below 4 GiB for the process, reused from its start by
// each new core. Buffers carry red zones on both sides; freed memory is never
// reused within a boot, so a stale pointer keeps pointing at poisoned memory.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/core/services.h"

#ifdef FW_SANITIZE
#include <sanitizer/asan_interface.h>
#define POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define POISON(Address, Size) ((void)(Address), (void)(Size))
#define UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace sim {

namespace {

constexpr uint64_t kArenaBase = 0x10000000;  // below the sanitizer's low shadow
constexpr uint64_t kArenaSize = 0x20000000;  // 512 MiB, reserved lazily
constexpr size_t kRedZone = 32;
constexpr uint8_t kRedZoneFill = 0xFD;
constexpr uint8_t kFreshFill = 0xCD;  // "contents undefined" made visible
constexpr uint8_t kFreedFill = 0xDF;

uint8_t* Arena() {
  static uint8_t* Base = [] {
    void* P = mmap(reinterpret_cast<void*>(kArenaBase), kArenaSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (P == MAP_FAILED)
      P = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1,
               0);
    if (P == MAP_FAILED) {
      std::perror("simulated pool arena");
      std::abort();
    }
    // A boot touches about a megabyte of pool (a mirror's SMM request record
    // alone is 512 KiB): on 4 KiB pages that is hundreds of page faults on a
    // process's first boot, on huge pages one. Only a hint: without it the
    // arena works the same, on small pages.
    madvise(P, kArenaSize, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(P);
  }();
  return Base;
}

size_t RoundUp(size_t Value) { return (Value + 15) & ~size_t(15); }

bool RedZonesIntact(const PoolBuffer& B) {
  auto* Body = reinterpret_cast<uint8_t*>(B.Address);
  size_t Tail = kRedZone + RoundUp(B.Size == 0 ? 1 : B.Size) - B.Size;
  UNPOISON(Body - kRedZone, kRedZone);
  UNPOISON(Body + B.Size, Tail);
  bool Ok = true;
  for (size_t I = 0; I < kRedZone; ++I) Ok = Ok && Body[-1 - ptrdiff_t(I)] == kRedZoneFill;
  for (size_t I = 0; I < Tail; ++I) Ok = Ok && Body[B.Size + I] == kRedZoneFill;
  POISON(Body - kRedZone, kRedZone);
  POISON(Body + B.Size, Tail);
  return Ok;
}

}  // namespace

PoolArenaRange PoolArena() { return {reinterpret_cast<uint64_t>(Arena()), kArenaSize}; }

void FirmwareCore::StartPool() {
  UNPOISON(Arena(), ArenaNext);
  ArenaNext = 0;
}

EFI_STATUS FirmwareCore::Allocate(EFI_MEMORY_TYPE Type, size_t Size, void** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Type >= EfiMaxMemoryType || Type == EfiConventionalMemory || Type == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  ++Allocations;
  if (AllocationLog != nullptr) AllocationLog->push_back(FailedAllocation{Allocations, Size, Type, Running});
  if (FailAllocationAt != 0 && Allocations == FailAllocationAt) {
    InjectedFailure = FailedAllocation{Allocations, Size, Type, Running};
    return EFI_OUT_OF_RESOURCES;
  }
  size_t Body = RoundUp(Size == 0 ? 1 : Size);
  if (ArenaNext + 2 * kRedZone + Body > kArenaSize) return EFI_OUT_OF_RESOURCES;
  uint8_t* Base = Arena() + ArenaNext;
  ArenaNext += 2 * kRedZone + Body;
  UNPOISON(Base, 2 * kRedZone + Body);
  std::memset(Base, kRedZoneFill, kRedZone);
  std::memset(Base + kRedZone, kFreshFill, Size);
  std::memset(Base + kRedZone + Size, kRedZoneFill, kRedZone + Body - Size);
  POISON(Base, kRedZone);
  POISON(Base + kRedZone + Size, kRedZone + Body - Size);
  uint64_t Address = reinterpret_cast<uint64_t>(Base + kRedZone);
  Live[Address] = PoolBuffer{Address, Size, Type, Running, false};
  *Buffer = Base + kRedZone;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::Free(void* Buffer) {
  auto It = Live.find(reinterpret_cast<uint64_t>(Buffer));
  if (It == Live.end()) {
    Brd.Fault("FreePool of " + Hex(reinterpret_cast<uint64_t>(Buffer)) +
              " which is not a live pool buffer (double free or foreign pointer) by " + Running);
    return EFI_INVALID_PARAMETER;
  }
  if (!RedZonesIntact(It->second))
    Brd.Fault("write outside pool buffer " + Hex(It->first) + " (" + std::to_string(It->second.Size) +
              " bytes, allocated by " + It->second.Owner + ")");
  std::memset(Buffer, kFreedFill, It->second.Size);
  POISON(Buffer, It->second.Size);
  Live.erase(It);
  return EFI_SUCCESS;
}

const PoolBuffer* FirmwareCore::FindBuffer(const void* Address) const {
  uint64_t A = reinterpret_cast<uint64_t>(Address);
  auto It = Live.upper_bound(A);
  if (It == Live.begin()) return nullptr;
  --It;
  return A < It->first + std::max<size_t>(It->second.Size, 1) ? &It->second : nullptr;
}

bool FirmwareCore::InPool(const void* Address) const {
  auto* A = static_cast<const uint8_t*>(Address);
  return A >= Arena() && A < Arena() + ArenaNext;
}

void FirmwareCore::Adopt(const void* Buffer) {
  auto It = Live.find(reinterpret_cast<uint64_t>(Buffer));
  if (It != Live.end()) It->second.Adopted = true;
}

void FirmwareCore::CheckPool(bool ReportLeaks) {
  for (auto& [Address, B] : Live) {
    if (!RedZonesIntact(B))
      Brd.Fault("write outside pool buffer " + Hex(Address) + " (" + std::to_string(B.Size) + " bytes, allocated by " +
                B.Owner + ")");
    // Memory the OS keeps (ACPI NVS, reserved, runtime data) is meant to outlive the boot.
    bool Transient = B.Type == EfiBootServicesData || B.Type == EfiLoaderData;
    if (ReportLeaks && Transient && !B.Adopted && B.Owner != "platform" && B.Owner != "core")
      Brd.Fault("leak: " + std::to_string(B.Size) + " bytes of boot-services pool at " + Hex(Address) +
                " allocated by " + B.Owner + " never freed");
  }
}

EFI_STATUS EFIAPI CoreServices::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
  return C().Allocate(Type, Size, Buffer);
}

EFI_STATUS EFIAPI CoreServices::FreePool(void* Buffer) { return C().Free(Buffer); }

}  // namespace sim
