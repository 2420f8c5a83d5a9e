// The ASL code reaches the NVS area and the table copies through 32-bit
// addresses: a pool buffer that lands above 4 GiB is replaced by pages below it.
#include "coretune/coretune.h"
#include "fwsupport/services.h"

namespace {

constexpr uint64_t FourGiB = 0x100000000ull;
constexpr uint64_t PageSize = 4096;

}  // namespace

EFI_STATUS AllocateBelow4GiB(EFI_MEMORY_TYPE Type, uint32_t Size, void** Buffer, uint32_t* Pages) {
  void* Pool = nullptr;
  EFI_STATUS Status = BootServices()->AllocatePool(Type, Size, &Pool);
  if (EFI_ERROR(Status)) return Status;
  if (reinterpret_cast<uintptr_t>(Pool) + Size <= FourGiB) {
    *Buffer = Pool;
    *Pages = 0;
    return EFI_SUCCESS;
  }
  BootServices()->FreePool(Pool);
  EFI_PHYSICAL_ADDRESS Below = FourGiB - 1;
  uint32_t Count = static_cast<uint32_t>((Size + PageSize - 1) / PageSize);
  Status = BootServices()->AllocatePages(AllocateMaxAddress, Type, Count, &Below);
  if (EFI_ERROR(Status)) return Status;
  *Buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(Below));
  *Pages = Count;
  return EFI_SUCCESS;
}
