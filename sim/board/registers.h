// Register numbers and fields the simulated board models and the tools read
// back, named once for sim and tools. The drivers spell the same registers in
// their own registers.h on purpose: the board checks what they do against its
// own reading of the hardware, not against theirs.
#pragma once

#include <cstdint>

#include "fwsupport/bits.h"

namespace sim {

// ---- MSRs --------------------------------------------------------------------------------
constexpr uint32_t MSR_CORE_THREAD_COUNT = 0x035;
constexpr uint32_t MSR_PLATFORM_INFO = 0x0CE;
constexpr uint32_t MSR_PKG_CST_CONFIG_CONTROL = 0x0E2;
constexpr BitField PKG_CST_CONFIG_LIMIT{3, 0};
constexpr unsigned PKG_CST_CONFIG_LOCK = 15;
constexpr uint32_t MSR_ADJUST_VALUE = 0x0E3;
constexpr uint32_t MSR_PMG_IO_CAPTURE_BASE = 0x0E4;
constexpr BitField IO_CAPTURE_BASE{15, 0};
constexpr BitField IO_CAPTURE_RANGE{18, 16};
constexpr uint32_t IA32_MTRRCAP = 0x0FE;
constexpr BitField MTRRCAP_VARIABLE_COUNT{7, 0};
constexpr uint32_t MSR_PCU_MAILBOX = 0x150;
constexpr uint32_t MSR_FLEX_RATIO = 0x194;
constexpr BitField FLEX_RATIO_OVERCLOCK_BINS{19, 17};
constexpr unsigned FLEX_RATIO_LOCK = 20;
constexpr uint32_t IA32_PERF_CTL = 0x199;
constexpr BitField PERF_CTL_RATIO{14, 8};
constexpr uint32_t IA32_THERM_INTERRUPT = 0x19B;
constexpr uint32_t IA32_MISC_ENABLE = 0x1A0;
constexpr uint32_t MSR_TEMPERATURE_TARGET = 0x1A2;
constexpr BitField TEMPERATURE_TARGET{23, 16};
constexpr BitField TEMPERATURE_TARGET_OFFSET{15, 8};
constexpr uint32_t MSR_MISC_PWR_MGMT = 0x1AA;
constexpr uint32_t MSR_TURBO_RATIO_LIMIT = 0x1AD;
constexpr uint32_t MSR_POWER_CTL = 0x1FC;
constexpr unsigned POWER_CTL_C1E = 1;
constexpr unsigned POWER_CTL_LOCK = 23;
constexpr uint64_t POWER_CTL_LOCKED_BITS = 0x00600001;  // bits 0, 21 and 22
constexpr uint32_t IA32_MTRR_PHYSBASE0 = 0x200;         // PHYSBASEn at 0x200 + 2n, PHYSMASKn after it
constexpr unsigned VARIABLE_MTRR_PAIRS = 10;
constexpr BitField MTRR_TYPE{7, 0};
constexpr BitField MTRR_BASE_IGNORED{3, 0};  // below the base address's first bit
constexpr uint64_t MTRR_TYPE_UNCACHEABLE = 0;
constexpr uint64_t MTRR_TYPE_WRITE_COMBINING = 1;
constexpr uint64_t MTRR_TYPE_WRITE_THROUGH = 4;
constexpr uint64_t MTRR_TYPE_WRITE_PROTECT = 5;
constexpr uint64_t MTRR_TYPE_WRITE_BACK = 6;
constexpr uint32_t MSR_RAPL_POWER_UNIT = 0x606;
constexpr BitField RAPL_POWER_UNITS{3, 0};   // 1/2^n W
constexpr BitField RAPL_TIME_UNITS{19, 16};  // 1/2^n s
constexpr uint32_t MSR_PKGC3_IRTL = 0x60A;
constexpr uint32_t MSR_PKGC6_IRTL = 0x60B;
constexpr uint32_t MSR_PKGC7_IRTL = 0x60C;
constexpr uint32_t MSR_PKG_POWER_LIMIT = 0x610;
constexpr BitField POWER_LIMIT_1{14, 0};
constexpr unsigned POWER_LIMIT_1_ENABLE = 15;
constexpr unsigned POWER_LIMIT_1_CLAMP = 16;
constexpr BitField POWER_LIMIT_1_TIME{23, 17};
constexpr BitField POWER_LIMIT_2{46, 32};
constexpr unsigned POWER_LIMIT_2_ENABLE = 47;
constexpr unsigned PKG_POWER_LIMIT_LOCK = 63;
// A 7-bit time window code: 2^Y x (1 + Z/4) time units.
constexpr BitField TIME_WINDOW_Y{4, 0};
constexpr BitField TIME_WINDOW_Z{6, 5};
constexpr uint32_t MSR_PKG_POWER_INFO = 0x614;
constexpr uint32_t MSR_PL3_CONTROL = 0x615;
constexpr BitField PL3_LIMIT{14, 0};
constexpr unsigned PL3_ENABLE = 15;
constexpr BitField PL3_TIME{23, 17};
constexpr BitField PL3_DUTY_CYCLE{30, 24};
constexpr unsigned PL3_LOCK = 31;
constexpr uint32_t MSR_DRAM_POWER_LIMIT = 0x618;
constexpr unsigned DRAM_POWER_LIMIT_LOCK = 63;
constexpr uint32_t MSR_PKGC8_IRTL = 0x633;
constexpr uint32_t MSR_PKGC9_IRTL = 0x634;
constexpr uint32_t MSR_PKGC10_IRTL = 0x635;
constexpr uint32_t MSR_CONFIG_TDP_NOMINAL = 0x648;
constexpr uint32_t MSR_CONFIG_TDP_LEVEL1 = 0x649;
constexpr uint32_t MSR_CONFIG_TDP_LEVEL2 = 0x64A;
constexpr uint32_t MSR_CONFIG_TDP_CONTROL = 0x64B;
constexpr BitField CONFIG_TDP_LEVEL{1, 0};
constexpr unsigned CONFIG_TDP_LOCK = 31;
constexpr uint32_t MSR_TURBO_ACTIVATION_RATIO = 0x64C;
constexpr BitField TURBO_ACTIVATION_RATIO{7, 0};
constexpr unsigned TURBO_ACTIVATION_LOCK = 31;

// ---- PCI configuration ------------------------------------------------------------------
constexpr uint16_t PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA_PORT = 0xCFC;  // to 0xCFF
constexpr uint32_t HOST_BRIDGE_MCHBAR = 0x48;     // bus 0, device 0, function 0; bit 0 enables it

// ---- Control register 0 ------------------------------------------------------------------
constexpr unsigned CR0_CACHE_DISABLE = 30;

// ---- MCHBAR registers (offsets) ----------------------------------------------------------
// The package power limits' mirror: PL1 and its clamp in the low half, PL2 in the high.
constexpr uint32_t MCHBAR_PKG_POWER_LIMIT_LOW = 0x59A0;
constexpr uint32_t MCHBAR_PKG_POWER_LIMIT_HIGH = 0x59A4;

// ---- SPI flash protection (bus 0, device 31, function 0 and the SPI registers) -----------
constexpr unsigned BIOS_CONTROL_WRITE_ENABLE = 0;
constexpr unsigned BIOS_CONTROL_LOCK_ENABLE = 1;  // with bit 5: writes only from SMM
constexpr unsigned BIOS_CONTROL_SMM_WRITE_PROTECT = 5;
constexpr unsigned PROTECTED_RANGE_COUNT = 5;
constexpr BitField PROTECTED_RANGE_BASE{12, 0};    // 4 KiB units
constexpr BitField PROTECTED_RANGE_LIMIT{28, 16};  // 4 KiB units, the last one included
constexpr unsigned PROTECTED_RANGE_WRITE_PROTECT = 31;

// ---- SPI flash geometry -----------------------------------------------------------------
constexpr uint32_t SPI_SECTOR_SIZE = 0x1000;  // the smallest erase
constexpr uint32_t SPI_BLOCK_SIZE = 0x10000;  // the block erase

}  // namespace sim
