// The kit's C headers against the C++ definitions in interfaces/: every record
// the same size with every field at the same offset, every GUID the same value.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "interfaces/boardpolicy/board_policy_blob.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/coretune/pstate_info.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "interfaces/flashmirror/spi_smm_request.h"
#include "interfaces/videotable/gop_policy.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "tests/kit/kit_layout.h"

namespace {

#define KIT_SIZE(T) {#T, sizeof(T)},
#define KIT_FIELD(T, F) {#T "." #F, offsetof(T, F)},
const KitLayout kCxxLayouts[] = {
#include "tests/kit/layouts.def"
};

TEST(KitHeaders, RecordsHaveTheLayoutsOfTheDefinitions) {
  ASSERT_EQ(kCLayoutCount, std::size(kCxxLayouts));
  for (size_t I = 0; I < kCLayoutCount; ++I) {
    SCOPED_TRACE(kCxxLayouts[I].Name);
    ASSERT_STREQ(kCLayouts[I].Name, kCxxLayouts[I].Name);
    EXPECT_EQ(kCLayouts[I].Value, kCxxLayouts[I].Value);
  }
}

TEST(KitHeaders, GuidsHaveTheValuesOfTheDefinitions) {
  ASSERT_EQ(kCGuidCount, kCxxGuidCount);
  ASSERT_GT(kCGuidCount, 0u);
  for (size_t I = 0; I < kCGuidCount; ++I) {
    SCOPED_TRACE(kCxxGuids[I].Name);
    ASSERT_STREQ(kCGuids[I].Name, kCxxGuids[I].Name);
    EXPECT_TRUE(GuidEquals(kCGuids[I].Value, kCxxGuids[I].Value));
  }
}

}  // namespace
