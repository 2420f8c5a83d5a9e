// PStateInfoProtocol (the P-state ratio list) and the PmInitDoneProtocol marker.
#pragma once

#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID PSTATE_INFO_PROTOCOL_GUID = {
    0x5B81013B, 0xC755, 0x4439, {0xB9, 0x71, 0x76, 0x6F, 0xE2, 0x2A, 0x08, 0xCE}};
constexpr EFI_GUID PM_INIT_DONE_PROTOCOL_GUID = {
    0xD71DB106, 0xE32D, 0x4225, {0xBF, 0xF4, 0xDE, 0x6D, 0x77, 0x87, 0x17, 0x61}};

// The list GetRatioList hands out, read in place: a count byte, then that many
// ratios, highest performance first.
constexpr unsigned PStateRatioListMaxRatios = 16;

typedef EFI_STATUS(EFIAPI* PSTATE_GET_RATIO_LIST)(uint8_t** List);
struct PStateInfoProtocol {
  PSTATE_GET_RATIO_LIST GetRatioList;
};
