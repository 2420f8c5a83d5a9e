/*
 * C-states of CPU0: _CST built at run time from the PmNvsArea.
 *
 * Each state is entered with MWAIT (functional fixed hardware, native C-state
 * instruction); hints and latencies are those the driver wrote into the NVS
 * area for this boot, the states offered those PmFeatureFlags names.
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "Cpu0Cst", 0x00003000)
{
    External (\_PR_.CPU0, ProcessorObj)
    External (\_PR_.PMFF, FieldUnitObj)
    External (\_PR_.C3MW, FieldUnitObj)
    External (\_PR_.C6MW, FieldUnitObj)
    External (\_PR_.C7MW, FieldUnitObj)
    External (\_PR_.CDMW, FieldUnitObj)
    External (\_PR_.C3LT, FieldUnitObj)
    External (\_PR_.C6LT, FieldUnitObj)
    External (\_PR_.C7LT, FieldUnitObj)
    External (\_PR_.CDLT, FieldUnitObj)
    External (\_PR_.CDPW, FieldUnitObj)

    Scope (\_PR.CPU0)
    {
        // One _CST entry: MWAIT hint, ACPI C-state type, latency (us), average power (mW).
        Method (CSTE, 4, Serialized)
        {
            Local0 = ResourceTemplate ()
            {
                Register (FFixedHW, 0x01, 0x02, 0x0000000000000000, 0x01, )
            }
            Local0 [7] = Arg0
            Local1 = Package (0x04) {}
            Local1 [0] = Local0
            Local1 [1] = Arg1
            Local1 [2] = Arg2
            Local1 [3] = Arg3
            Return (Local1)
        }

        // The processor reports no idle power; these are nominal figures for OS policy.
        Method (_CST, 0, Serialized)
        {
            Local0 = Package (0x05) {}
            Local1 = Zero
            Local2 = \_PR.PMFF
            If (Local2 & 0x02)
            {
                Local0 [Local1] = CSTE (Zero, One, One, 1000)
                Local1++
            }

            If (Local2 & 0x08)
            {
                Local0 [Local1] = CSTE (\_PR.C3MW, 0x02, \_PR.C3LT, 500)
                Local1++
            }

            If (Local2 & 0x10)
            {
                Local0 [Local1] = CSTE (\_PR.C6MW, 0x03, \_PR.C6LT, 350)
                Local1++
            }

            If (Local2 & 0x60)
            {
                Local0 [Local1] = CSTE (\_PR.C7MW, 0x03, \_PR.C7LT, 200)
                Local1++
            }

            If (Local2 & 0x00380000)
            {
                Local0 [Local1] = CSTE (\_PR.CDMW, 0x03, \_PR.CDLT, \_PR.CDPW)
                Local1++
            }

            Local3 = Package (Local1 + One) {}
            Local3 [Zero] = Local1
            Local4 = Zero
            While (Local4 < Local1)
            {
                Local3 [Local4 + One] = DerefOf (Local0 [Local4])
                Local4++
            }

            Return (Local3)
        }
    }
}
