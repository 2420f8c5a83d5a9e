/* A C module that includes every header of the kit, as an integrator's would,
   and reports the layouts the C compiler gives them. */
#include <FirmwareDrivers/BoardPolicyBlob.h>
#include <FirmwareDrivers/GopPolicy.h>
#include <FirmwareDrivers/Guids.h>
#include <FirmwareDrivers/PStateInfo.h>
#include <FirmwareDrivers/PmNvsArea.h>
#include <FirmwareDrivers/PmPolicy.h>
#include <FirmwareDrivers/RegionMirror.h>
#include <FirmwareDrivers/SpiSmmRequest.h>
#include <FirmwareDrivers/SystemAgentPolicy.h>
#include <Uefi.h>
#include <stddef.h>

#include "kit_layout.h"

#define KIT_SIZE(T) {#T, sizeof(T)},
#define KIT_FIELD(T, F) {#T "." #F, offsetof(T, F)},
const KitLayout kCLayouts[] = {
#include "layouts.def"
};
const size_t kCLayoutCount = sizeof kCLayouts / sizeof kCLayouts[0];
