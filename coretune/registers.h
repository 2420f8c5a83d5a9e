// Registers CoreTuneDxe reads and writes: MSRs with their bit positions,
// CPUID leaves, memory-mapped chipset registers (as MCHBAR offsets) and the
// PCI configuration locations. One place, so register code reads by name.
#pragma once

#include <stdint.h>

// ---- CPUID --------------------------------------------------------------------------------
constexpr uint32_t CPUID_VERSION_INFO = 1;
constexpr unsigned CPUID1_ECX_MONITOR = 3;         // MONITOR/MWAIT
constexpr unsigned CPUID1_ECX_ENHANCED_RATIO = 7;  // enhanced ratio (P-state) control
constexpr unsigned CPUID1_EDX_THERMAL_MONITOR = 29;
constexpr uint32_t CPUID_SIGNATURE_MASK = 0x0FFF0FFF;  // signature without reserved bits 15:12, 31:28
constexpr uint32_t CPUID_SIGNATURE_CLASS_MASK = 0x0FFF0FF0;
constexpr uint32_t CPUID_STEPPING_MASK = 0xF;

constexpr uint32_t CPUID_CACHE_PARAMS = 4;
constexpr uint32_t CPUID_CACHE_L3_SUBLEAF = 3;
// Leaf 4 EBX: ways - 1 in 31:22, partitions - 1 in 21:12, line size - 1 in 11:0.
// Leaf 4 ECX: sets - 1.

constexpr uint32_t CPUID_MONITOR_MWAIT = 5;
constexpr unsigned CPUID5_ECX_EXTENSIONS = 0;
// Leaf 5 EDX: sub-state count of MWAIT C-state n in bits 4n+3:4n.

constexpr uint32_t CPUID_THERMAL_POWER = 6;
constexpr unsigned CPUID6_EAX_TURBO = 1;
constexpr unsigned CPUID6_EAX_FINE_CLOCK_MODULATION = 5;

constexpr uint32_t CPUID_EXTENDED_MAX = 0x80000000;
constexpr uint32_t CPUID_BRAND_STRING1 = 0x80000002;
constexpr uint32_t CPUID_BRAND_STRING3 = 0x80000004;

// Signature classes the driver knows.
constexpr uint32_t CPU_CLASS_306C0 = 0x306C0;
constexpr uint32_t CPU_CLASS_306D0 = 0x306D0;
constexpr uint32_t CPU_CLASS_40650 = 0x40650;
constexpr uint32_t CPU_CLASS_40660 = 0x40660;
constexpr uint32_t CPU_CLASS_40670 = 0x40670;

// ---- MSRs ---------------------------------------------------------------------------------
constexpr uint32_t MSR_CORE_THREAD_COUNT = 0x35;  // 15:0 threads, 23:16 cores (low byte)

constexpr uint32_t MSR_PLATFORM_INFO = 0xCE;
constexpr unsigned PLATFORM_INFO_MAX_NON_TURBO_HIGH = 15, PLATFORM_INFO_MAX_NON_TURBO_LOW = 8;
constexpr unsigned PLATFORM_INFO_ADJUST_ALLOWED = 25;
constexpr unsigned PLATFORM_INFO_TURBO_PROGRAMMABLE = 28;
constexpr unsigned PLATFORM_INFO_TDP_PROGRAMMABLE = 29;
constexpr unsigned PLATFORM_INFO_CTDP_LEVELS_HIGH = 34, PLATFORM_INFO_CTDP_LEVELS_LOW = 33;
constexpr unsigned PLATFORM_INFO_CSTATE_CONFIG_BIT31 = 37;
constexpr unsigned PLATFORM_INFO_MIN_RATIO_HIGH = 47, PLATFORM_INFO_MIN_RATIO_LOW = 40;

constexpr uint32_t MSR_PKG_CST_CONFIG_CONTROL = 0xE2;
constexpr unsigned CST_CONFIG_LIMIT_HIGH = 3, CST_CONFIG_LIMIT_LOW = 0;
constexpr unsigned CST_CONFIG_IO_MWAIT_REDIRECTION = 10;
constexpr unsigned CST_CONFIG_LOCK = 15;
constexpr unsigned CST_CONFIG_C3_AUTO_DEMOTION = 25;
constexpr unsigned CST_CONFIG_C1_AUTO_DEMOTION = 26;
constexpr unsigned CST_CONFIG_C3_UNDEMOTION = 27;
constexpr unsigned CST_CONFIG_C1_UNDEMOTION = 28;
constexpr unsigned CST_CONFIG_PKG_DEMOTION = 29;
constexpr unsigned CST_CONFIG_PKG_UNDEMOTION = 30;
constexpr unsigned CST_CONFIG_BIT31 = 31;

constexpr uint32_t MSR_ADJUST_VALUE = 0xE3;  // 15:0 signed adjust value

constexpr uint32_t MSR_PMG_IO_CAPTURE_BASE = 0xE4;
constexpr unsigned IO_CAPTURE_BASE_HIGH = 15, IO_CAPTURE_BASE_LOW = 0;
constexpr unsigned IO_CAPTURE_RANGE_HIGH = 18, IO_CAPTURE_RANGE_LOW = 16;

constexpr uint32_t MSR_PCU_MAILBOX = 0x150;  // 31:0 data, 63:32 interface (63 run/busy)

constexpr uint32_t MSR_FLEX_RATIO = 0x194;
constexpr unsigned FLEX_RATIO_OC_BINS_HIGH = 19, FLEX_RATIO_OC_BINS_LOW = 17;
constexpr unsigned FLEX_RATIO_LOCK = 20;

constexpr uint32_t IA32_PERF_CTL = 0x199;
constexpr unsigned PERF_CTL_TARGET_RATIO_HIGH = 14, PERF_CTL_TARGET_RATIO_LOW = 8;

constexpr uint32_t IA32_THERM_INTERRUPT = 0x19B;
constexpr unsigned THERM_INTERRUPT_BIT4 = 4;

constexpr uint32_t IA32_MISC_ENABLE = 0x1A0;
constexpr unsigned MISC_ENABLE_AUTO_THERMAL_CONTROL = 3;
constexpr unsigned MISC_ENABLE_PSTATE_TRANSITIONS = 16;
constexpr unsigned MISC_ENABLE_MONITOR_MWAIT = 18;
constexpr unsigned MISC_ENABLE_TURBO_DISABLE = 38;

constexpr uint32_t MSR_TEMPERATURE_TARGET = 0x1A2;
constexpr unsigned TEMPERATURE_TARGET_HIGH = 23, TEMPERATURE_TARGET_LOW = 16;
constexpr unsigned TEMPERATURE_OFFSET_HIGH = 15, TEMPERATURE_OFFSET_LOW = 8;

constexpr uint32_t MSR_MISC_PWR_MGMT = 0x1AA;
constexpr unsigned MISC_PWR_MGMT_BIT0 = 0;
constexpr unsigned MISC_PWR_MGMT_BIT22 = 22;

constexpr uint32_t MSR_TURBO_RATIO_LIMIT = 0x1AD;  // byte k: limit with k + 1 active cores

constexpr uint32_t MSR_POWER_CTL = 0x1FC;
constexpr unsigned POWER_CTL_BIT0 = 0;
constexpr unsigned POWER_CTL_C1E = 1;
constexpr unsigned POWER_CTL_BIT18 = 18;
constexpr unsigned POWER_CTL_BIT21 = 21;
constexpr unsigned POWER_CTL_BIT22 = 22;
constexpr unsigned POWER_CTL_LOCK = 23;
constexpr unsigned POWER_CTL_BIT24 = 24;
constexpr unsigned POWER_CTL_BIT30 = 30;

constexpr uint32_t MSR_RAPL_POWER_UNIT = 0x606;
constexpr unsigned RAPL_POWER_UNIT_HIGH = 3, RAPL_POWER_UNIT_LOW = 0;

// Interrupt response time limits: 9:0 limit, 12:10 unit, 15 valid.
constexpr uint32_t MSR_PKGC3_IRTL = 0x60A;
constexpr uint32_t MSR_PKGC6_IRTL = 0x60B;
constexpr uint32_t MSR_PKGC7_IRTL = 0x60C;
constexpr uint32_t MSR_PKGC8_IRTL = 0x633;
constexpr uint32_t MSR_PKGC9_IRTL = 0x634;
constexpr uint32_t MSR_PKGC10_IRTL = 0x635;
constexpr unsigned IRTL_LIMIT_HIGH = 9, IRTL_LIMIT_LOW = 0;
constexpr unsigned IRTL_UNIT_HIGH = 12, IRTL_UNIT_LOW = 10;
constexpr unsigned IRTL_VALID = 15;

constexpr uint32_t MSR_PKG_POWER_LIMIT = 0x610;
constexpr unsigned PKG_PL1_HIGH = 14, PKG_PL1_LOW = 0;
constexpr unsigned PKG_PL1_ENABLE = 15;
constexpr unsigned PKG_PL1_CLAMP = 16;
constexpr unsigned PKG_PL1_TIME_HIGH = 23, PKG_PL1_TIME_LOW = 17;
constexpr unsigned PKG_PL2_HIGH = 46, PKG_PL2_LOW = 32;
constexpr unsigned PKG_PL2_ENABLE = 47;
constexpr unsigned PKG_POWER_LIMIT_LOCK = 63;

constexpr uint32_t MSR_PKG_POWER_INFO = 0x614;
constexpr unsigned POWER_INFO_TDP_HIGH = 14, POWER_INFO_TDP_LOW = 0;
constexpr unsigned POWER_INFO_MIN_HIGH = 30, POWER_INFO_MIN_LOW = 16;
constexpr unsigned POWER_INFO_MAX_HIGH = 46, POWER_INFO_MAX_LOW = 32;

constexpr uint32_t MSR_PL3_CONTROL = 0x615;
constexpr unsigned PL3_LIMIT_HIGH = 14, PL3_LIMIT_LOW = 0;
constexpr unsigned PL3_ENABLE = 15;
constexpr unsigned PL3_TIME_HIGH = 23, PL3_TIME_LOW = 17;
constexpr unsigned PL3_DUTY_CYCLE_HIGH = 30, PL3_DUTY_CYCLE_LOW = 24;
constexpr unsigned PL3_LOCK = 31;

constexpr uint32_t MSR_DRAM_POWER_LIMIT = 0x618;
constexpr unsigned DRAM_POWER_LIMIT_LOCK = 63;

constexpr uint32_t MSR_CONFIG_TDP_NOMINAL = 0x648;  // 7:0 nominal ratio
constexpr uint32_t MSR_CONFIG_TDP_LEVEL1 = 0x649;   // 14:0 power, 23:16 ratio
constexpr uint32_t MSR_CONFIG_TDP_LEVEL2 = 0x64A;
constexpr unsigned CTDP_LEVEL_POWER_HIGH = 14, CTDP_LEVEL_POWER_LOW = 0;
constexpr unsigned CTDP_LEVEL_RATIO_HIGH = 23, CTDP_LEVEL_RATIO_LOW = 16;

constexpr uint32_t MSR_CONFIG_TDP_CONTROL = 0x64B;
constexpr unsigned CTDP_CONTROL_LEVEL_HIGH = 1, CTDP_CONTROL_LEVEL_LOW = 0;
constexpr unsigned CTDP_CONTROL_LOCK = 31;

constexpr uint32_t MSR_TURBO_ACTIVATION_RATIO = 0x64C;
constexpr unsigned TURBO_ACTIVATION_RATIO_HIGH = 7, TURBO_ACTIVATION_RATIO_LOW = 0;
constexpr unsigned TURBO_ACTIVATION_LOCK = 31;

// ---- Memory-mapped chipset registers (offsets from MCHBAR) ---------------------------------
constexpr uint32_t MCHBAR_PCU_MAILBOX_DATA = 0x5DA0;
constexpr uint32_t MCHBAR_PCU_MAILBOX_INTERFACE = 0x5DA4;  // bit 31 run/busy
constexpr uint32_t MCHBAR_DRAM_POWER_LIMIT = 0x58E0;       // 64-bit
constexpr uint32_t MCHBAR_PKG_POWER_LIMIT_LOW = 0x59A0;    // mirror of MSR 0x610 bits 31:0
constexpr uint32_t MCHBAR_PKG_POWER_LIMIT_HIGH = 0x59A4;   // mirror of MSR 0x610 bits 63:32
constexpr uint32_t MCHBAR_PACKAGE_POWER_CONTROL = 0x5418;  // bits 2:0

// ---- PCI configuration ----------------------------------------------------------------------
constexpr uint32_t PCI_DEVICE_ID_OFFSET = 2;  // 16-bit device ID

// ---- I/O ports ------------------------------------------------------------------------------
constexpr uint16_t SW_SMI_COMMAND_PORT = 0xB2;
