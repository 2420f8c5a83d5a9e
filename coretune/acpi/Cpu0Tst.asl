/*
 * Throttling (clock modulation) states of CPU0: _PTC, _TSS and _TPC.
 *
 * Control values are IA32_CLOCK_MODULATION contents: bit 4 enables modulation,
 * the duty cycle is in bits 3:1 (eighths) or, with fine-grained throttling
 * (PmFeatureFlags bit 13), in bits 3:0 (sixteenths). Power is not reported (0).
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "Cpu0Tst", 0x00003000)
{
    External (\_PR_.CPU0, ProcessorObj)
    External (\_PR_.PMFF, FieldUnitObj)

    Scope (\_PR.CPU0)
    {
        Name (_PTC, Package ()
        {
            ResourceTemplate () { Register (FFixedHW, 0, 0, 0, ,) },
            ResourceTemplate () { Register (FFixedHW, 0, 0, 0, ,) }
        })

        // All throttling states are available to the OS.
        Method (_TPC, 0, NotSerialized)
        {
            Return (Zero)
        }

        Name (TSSM, Package ()
        {
                Package () { 100, 0, 1, 0x00, 0x00 },
                Package () { 88, 0, 1, 0x1E, 0x1E },
                Package () { 75, 0, 1, 0x1C, 0x1C },
                Package () { 63, 0, 1, 0x1A, 0x1A },
                Package () { 50, 0, 1, 0x18, 0x18 },
                Package () { 38, 0, 1, 0x16, 0x16 },
                Package () { 25, 0, 1, 0x14, 0x14 },
                Package () { 13, 0, 1, 0x12, 0x12 }
        })

        Name (TSSF, Package ()
        {
                Package () { 100, 0, 1, 0x00, 0x00 },
                Package () { 94, 0, 1, 0x1F, 0x1F },
                Package () { 88, 0, 1, 0x1E, 0x1E },
                Package () { 81, 0, 1, 0x1D, 0x1D },
                Package () { 75, 0, 1, 0x1C, 0x1C },
                Package () { 69, 0, 1, 0x1B, 0x1B },
                Package () { 63, 0, 1, 0x1A, 0x1A },
                Package () { 56, 0, 1, 0x19, 0x19 },
                Package () { 50, 0, 1, 0x18, 0x18 },
                Package () { 44, 0, 1, 0x17, 0x17 },
                Package () { 38, 0, 1, 0x16, 0x16 },
                Package () { 31, 0, 1, 0x15, 0x15 },
                Package () { 25, 0, 1, 0x14, 0x14 },
                Package () { 19, 0, 1, 0x13, 0x13 },
                Package () { 13, 0, 1, 0x12, 0x12 },
                Package () { 6, 0, 1, 0x11, 0x11 }
        })

        // Fine-grained throttling (PmFeatureFlags bit 13) selects sixteenths. PMFF comes with
        // CpuSsdt; without it the eighths, which every processor supports, are offered.
        Method (_TSS, 0, NotSerialized)
        {
            If (CondRefOf (\_PR.PMFF))
            {
                If (\_PR.PMFF & 0x2000)
                {
                    Return (TSSF)
                }
            }

            Return (TSSM)
        }
    }
}
