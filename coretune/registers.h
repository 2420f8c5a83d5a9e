// Registers CoreTuneDxe reads and writes: MSRs with their bits and fields,
// CPUID leaves, memory-mapped chipset registers (as MCHBAR offsets), the PCU
// mailbox transports and commands, and the PCI configuration locations. One
// place, so register code reads by name.
#pragma once

#include <stdint.h>

#include "fwsupport/bits.h"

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
// Each a count less one.
constexpr BitField CPUID4_EBX_WAYS{31, 22};
constexpr BitField CPUID4_EBX_PARTITIONS{21, 12};
constexpr BitField CPUID4_EBX_LINE_SIZE{11, 0};
constexpr BitField CPUID4_ECX_SETS{15, 0};

constexpr uint32_t CPUID_MONITOR_MWAIT = 5;
constexpr unsigned CPUID5_ECX_EXTENSIONS = 0;
// Leaf 5 EDX: the sub-state count of MWAIT C-state N.
constexpr BitField CPUID5_EDX_SUB_STATES(unsigned N) { return {uint8_t(4 * N + 3), uint8_t(4 * N)}; }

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
constexpr uint32_t MSR_CORE_THREAD_COUNT = 0x35;
constexpr BitField CORE_THREAD_COUNT_THREADS{15, 0};
constexpr BitField CORE_THREAD_COUNT_CORES{23, 16};  // the low byte of the core count

constexpr uint32_t MSR_PLATFORM_INFO = 0xCE;
constexpr BitField PLATFORM_INFO_MAX_NON_TURBO{15, 8};
constexpr unsigned PLATFORM_INFO_ADJUST_ALLOWED = 25;
constexpr unsigned PLATFORM_INFO_TURBO_PROGRAMMABLE = 28;
constexpr unsigned PLATFORM_INFO_TDP_PROGRAMMABLE = 29;
constexpr BitField PLATFORM_INFO_CTDP_LEVELS{34, 33};
constexpr unsigned PLATFORM_INFO_CSTATE_CONFIG_BIT31 = 37;
constexpr BitField PLATFORM_INFO_MIN_RATIO{47, 40};

constexpr uint32_t MSR_PKG_CST_CONFIG_CONTROL = 0xE2;
constexpr BitField CST_CONFIG_LIMIT{3, 0};
constexpr unsigned CST_CONFIG_IO_MWAIT_REDIRECTION = 10;
constexpr unsigned CST_CONFIG_LOCK = 15;
constexpr unsigned CST_CONFIG_C3_AUTO_DEMOTION = 25;
constexpr unsigned CST_CONFIG_C1_AUTO_DEMOTION = 26;
constexpr unsigned CST_CONFIG_C3_UNDEMOTION = 27;
constexpr unsigned CST_CONFIG_C1_UNDEMOTION = 28;
constexpr unsigned CST_CONFIG_PKG_DEMOTION = 29;
constexpr unsigned CST_CONFIG_PKG_UNDEMOTION = 30;
constexpr unsigned CST_CONFIG_BIT31 = 31;

constexpr uint32_t MSR_ADJUST_VALUE = 0xE3;
constexpr BitField ADJUST_VALUE{15, 0};  // signed

constexpr uint32_t MSR_PMG_IO_CAPTURE_BASE = 0xE4;
constexpr BitField IO_CAPTURE_BASE{15, 0};
constexpr BitField IO_CAPTURE_RANGE{18, 16};

constexpr uint32_t MSR_PCU_MAILBOX = 0x150;
constexpr BitField PCU_MAILBOX_MSR_DATA{31, 0};
constexpr BitField PCU_MAILBOX_MSR_INTERFACE{63, 32};

constexpr uint32_t MSR_FLEX_RATIO = 0x194;
constexpr BitField FLEX_RATIO_OC_BINS{19, 17};
constexpr unsigned FLEX_RATIO_LOCK = 20;

constexpr uint32_t IA32_PERF_CTL = 0x199;
constexpr BitField PERF_CTL_TARGET_RATIO{14, 8};

constexpr uint32_t IA32_THERM_INTERRUPT = 0x19B;
constexpr unsigned THERM_INTERRUPT_BIT4 = 4;

constexpr uint32_t IA32_MISC_ENABLE = 0x1A0;
constexpr unsigned MISC_ENABLE_AUTO_THERMAL_CONTROL = 3;
constexpr unsigned MISC_ENABLE_PSTATE_TRANSITIONS = 16;
constexpr unsigned MISC_ENABLE_MONITOR_MWAIT = 18;
constexpr unsigned MISC_ENABLE_TURBO_DISABLE = 38;

constexpr uint32_t MSR_TEMPERATURE_TARGET = 0x1A2;
constexpr BitField TEMPERATURE_TARGET{23, 16};
constexpr BitField TEMPERATURE_OFFSET{15, 8};

constexpr uint32_t MSR_MISC_PWR_MGMT = 0x1AA;
constexpr unsigned MISC_PWR_MGMT_BIT0 = 0;
constexpr unsigned MISC_PWR_MGMT_BIT22 = 22;

constexpr uint32_t MSR_TURBO_RATIO_LIMIT = 0x1AD;
// Byte K: the ratio limit with K + 1 active cores.
constexpr BitField TURBO_RATIO_LIMIT_BYTE(unsigned K) { return ByteField(K); }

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
constexpr BitField RAPL_POWER_UNIT{3, 0};

// Interrupt response time limits.
constexpr uint32_t MSR_PKGC3_IRTL = 0x60A;
constexpr uint32_t MSR_PKGC6_IRTL = 0x60B;
constexpr uint32_t MSR_PKGC7_IRTL = 0x60C;
constexpr uint32_t MSR_PKGC8_IRTL = 0x633;
constexpr uint32_t MSR_PKGC9_IRTL = 0x634;
constexpr uint32_t MSR_PKGC10_IRTL = 0x635;
constexpr BitField IRTL_LIMIT{9, 0};
constexpr BitField IRTL_UNIT{12, 10};
constexpr unsigned IRTL_VALID = 15;

constexpr uint32_t MSR_PKG_POWER_LIMIT = 0x610;
constexpr BitField PKG_POWER_LIMIT_PL1{14, 0};
constexpr unsigned PKG_PL1_ENABLE = 15;
constexpr unsigned PKG_PL1_CLAMP = 16;
constexpr BitField PKG_POWER_LIMIT_PL1_TIME{23, 17};
constexpr BitField PKG_POWER_LIMIT_PL2{46, 32};
constexpr unsigned PKG_PL2_ENABLE = 47;
constexpr unsigned PKG_POWER_LIMIT_LOCK = 63;

constexpr uint32_t MSR_PKG_POWER_INFO = 0x614;
constexpr BitField POWER_INFO_TDP{14, 0};
constexpr BitField POWER_INFO_MIN{30, 16};
constexpr BitField POWER_INFO_MAX{46, 32};

constexpr uint32_t MSR_PL3_CONTROL = 0x615;
constexpr BitField PL3_LIMIT{14, 0};
constexpr unsigned PL3_ENABLE = 15;
constexpr BitField PL3_TIME{23, 17};
constexpr BitField PL3_DUTY_CYCLE{30, 24};
constexpr unsigned PL3_LOCK = 31;

constexpr uint32_t MSR_DRAM_POWER_LIMIT = 0x618;
constexpr unsigned DRAM_POWER_LIMIT_LOCK = 63;

constexpr uint32_t MSR_CONFIG_TDP_NOMINAL = 0x648;
constexpr BitField CTDP_NOMINAL_RATIO{7, 0};
constexpr uint32_t MSR_CONFIG_TDP_LEVEL1 = 0x649;
constexpr uint32_t MSR_CONFIG_TDP_LEVEL2 = 0x64A;
constexpr BitField CTDP_LEVEL_POWER{14, 0};
constexpr BitField CTDP_LEVEL_RATIO{23, 16};

constexpr uint32_t MSR_CONFIG_TDP_CONTROL = 0x64B;
constexpr BitField CTDP_CONTROL_LEVEL{1, 0};
constexpr BitField CTDP_CONTROL_BITS30_16{30, 16};
constexpr unsigned CTDP_CONTROL_LOCK = 31;

constexpr uint32_t MSR_TURBO_ACTIVATION_RATIO = 0x64C;
constexpr BitField TURBO_ACTIVATION_RATIO{7, 0};
constexpr unsigned TURBO_ACTIVATION_LOCK = 31;

// ---- Memory-mapped chipset registers (offsets from MCHBAR) ---------------------------------
constexpr uint32_t MCHBAR_PCU_MAILBOX_DATA = 0x5DA0;
constexpr uint32_t MCHBAR_PCU_MAILBOX_INTERFACE = 0x5DA4;  // bit 31 run/busy
constexpr uint32_t MCHBAR_DRAM_POWER_LIMIT = 0x58E0;       // 64-bit
constexpr uint32_t MCHBAR_PKG_POWER_LIMIT_LOW = 0x59A0;    // mirror of MSR 0x610 bits 31:0
constexpr uint32_t MCHBAR_PKG_POWER_LIMIT_HIGH = 0x59A4;   // mirror of MSR 0x610 bits 63:32
constexpr BitField PKG_POWER_LIMIT_MIRROR_LIMIT{14, 0};    // PL1 in the low half, PL2 in the high half
constexpr uint32_t MCHBAR_PACKAGE_POWER_CONTROL = 0x5418;
constexpr BitField PACKAGE_POWER_CONTROL_FIELD{2, 0};

// ---- PCU mailbox ------------------------------------------------------------------------------
// Two transports carry the same words: MCHBAR_PCU_MAILBOX_DATA/INTERFACE, or
// MSR_PCU_MAILBOX with the data and interface words in its two halves.
constexpr uint32_t PCU_TRANSPORT_MCHBAR = 1;
constexpr uint32_t PCU_TRANSPORT_MSR = 2;
constexpr unsigned PCU_INTERFACE_RUN_BUSY = 31;     // set with the command, cleared when done
constexpr BitField PCU_INTERFACE_COMPLETION{7, 0};  // once the command is done

// Commands as callers pass them; the mailbox operations add the run/busy bit.
constexpr uint32_t PCU_CMD_READ_CLAMP_SETTING = 0x15;
constexpr uint32_t PCU_CMD_WRITE_CLAMP_SETTING = 0x16;
constexpr BitField PCU_CLAMP_SETTING_MODE{7, 0};  // bytes 1 to 3 come from the policy
constexpr uint32_t PCU_CMD_READ_SKU_ID = 0x80002A03;
constexpr BitField PCU_SKU_ID{11, 3};  // in the data word of PCU_CMD_READ_SKU_ID
constexpr uint32_t PCU_CMD_27 = 0x80000027;
// Command 09 with its sub-commands in bits 15:8.
constexpr uint32_t PCU_CMD_09_SAMPLE = 0x80000009;
constexpr uint32_t PCU_CMD_09_COUNTER_A_LOW = 0x80000109;
constexpr uint32_t PCU_CMD_09_COUNTER_A_HIGH = 0x80000209;
constexpr uint32_t PCU_CMD_09_COUNTER_B_LOW = 0x80000309;
constexpr uint32_t PCU_CMD_09_COUNTER_B_HIGH = 0x80000409;
constexpr uint32_t PCU_CMD_09_READ_FALLBACK = 0x80000509;
constexpr uint32_t PCU_CMD_09_SET_RATIO = 0x80000609;
constexpr uint32_t PCU_CMD_09_MEASURING = 0x80000709;
constexpr uint32_t PCU_CMD_09_SET_PERIOD = 0x80000809;
constexpr uint32_t PCU_CMD_09_SET_ALL_ONES = 0x80000909;

// ---- PCI configuration ----------------------------------------------------------------------
constexpr uint32_t PCI_DEVICE_ID_OFFSET = 2;  // 16-bit device ID

// ---- I/O ports ------------------------------------------------------------------------------
constexpr uint16_t SW_SMI_COMMAND_PORT = 0xB2;
