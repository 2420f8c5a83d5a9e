/* What the C side of the kit's test reports: each size or field offset, and
   each GUID the kit's Guids.h defines. */
#ifndef KIT_LAYOUT_H_
#define KIT_LAYOUT_H_

#include <stddef.h>

#ifdef __cplusplus
#include "interfaces/uefi/base.h"
#else
#include <Uefi.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* Name;
  size_t Value;
} KitLayout;

typedef struct {
  const char* Name;
  EFI_GUID Value;
} KitGuid;

extern const KitLayout kCLayouts[];
extern const size_t kCLayoutCount;
/* Generated from cmake/Guids.cmake: the macros of Guids.h (C), the constants of interfaces/ (C++). */
extern const KitGuid kCGuids[];
extern const size_t kCGuidCount;
extern const KitGuid kCxxGuids[];
extern const size_t kCxxGuidCount;

#ifdef __cplusplus
}
#endif

#endif
