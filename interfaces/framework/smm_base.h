// Framework SMM-base protocol: only InSmm is called.
#pragma once

#include "interfaces/uefi/base.h"

// Types just enough of the protocol table to ask whether the caller is running inside SMM.
constexpr EFI_GUID EFI_SMM_BASE_PROTOCOL_GUID = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};

struct EFI_SMM_BASE_PROTOCOL;
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);

// Untyped pointers hold the places of the other members; the first four put InSmm at 0x20.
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
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 0x20);
