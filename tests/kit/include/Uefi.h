/* The few base types of UEFI the kit's headers use, for a C
   compiler without a firmware package: a platform build has its own Uefi.h. */
#ifndef KIT_TEST_UEFI_H_
#define KIT_TEST_UEFI_H_

#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uint64_t UINTN;
typedef uint8_t BOOLEAN;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

#define EFIAPI __attribute__((ms_abi))

#endif
