/*
 * C-states of CPU0: _CST built at run time from the PmNvsArea.
 *
 * C1 comes first, always: every ACPI processor has it, whatever sub-states it
 * reports. The deeper states offered are those PmFeatureFlags names, with the
 * hints, latencies and figures the driver wrote into the NVS area for this
 * boot. An OS that declared the native C-state instruction (_PDC/_OSC
 * capability bit 8 for C1, bit 9 for the deeper states) enters them with MWAIT
 * (functional fixed hardware). Any other OS gets C1 as a halt and the deeper
 * states as reads of the I/O ports the driver set up for I/O MWAIT
 * redirection: the processor turns such a read into MWAIT.
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "Cpu0Cst", 0x00003000)
{
    External (\_PR_.CPU0, ProcessorObj)
    External (\_PR_.PDCV, IntObj)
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
        // C1 entered with HLT.
        Name (HLTR, ResourceTemplate ()
        {
            Register (FFixedHW, 0x00, 0x00, 0x0000000000000000, , )
        })

        // MWAIT with hint Arg0: vendor code 1, class 2 (native C-state instruction), bus-master
        // avoidance not required.
        Method (MWRG, 1, Serialized)
        {
            Local0 = ResourceTemplate ()
            {
                Register (FFixedHW, 0x01, 0x02, 0x0000000000000000, 0x01, )
            }
            Local0 [0x07] = Arg0
            Return (Local0)
        }

        // A byte read of I/O port Arg0.
        Method (IORG, 1, Serialized)
        {
            Local0 = ResourceTemplate ()
            {
                Register (SystemIO, 0x08, 0x00, 0x0000000000000000, 0x01, )
            }
            Local0 [0x07] = (Arg0 & 0xFF)
            Local0 [0x08] = (Arg0 >> 0x08)
            Return (Local0)
        }

        // A state beyond C1: MWAIT hint Arg0 for an OS with the native instruction, else a read
        // of the port Arg2 after the capture base Arg1 (the I/O space is 16 bits wide).
        Method (CREG, 3, NotSerialized)
        {
            If (\_PR.PDCV & 0x0200)
            {
                Return (MWRG (Arg0))
            }

            Return (IORG ((Arg1 + Arg2) & 0xFFFF))
        }

        // One _CST entry: register, ACPI C-state type, latency (us), average power (mW).
        Method (CSTE, 4, Serialized)
        {
            Local0 = Package (0x04) {}
            Local0 [Zero] = Arg0
            Local0 [One] = Arg1
            Local0 [0x02] = Arg2
            Local0 [0x03] = Arg3
            Return (Local0)
        }

        // The capture base of the redirection, derived as the driver derives it: the ACPI I/O
        // base (where the FADT's PM1a event block lies) AND 0xFFFC, plus 0x14, in 16 bits. C3
        // reads the base, C6 the next port, then C7, C8, C9 and C10. Ones when the FADT names
        // no PM1a event block: the base is unknown then, and the ports from 0x14 up belong to
        // the legacy DMA controller.
        Method (PLVL, 0, Serialized)
        {
            DataTableRegion (FADT, "FACP", "", "")
            Field (FADT, AnyAcc, NoLock, Preserve)
            {
                Offset (0x38),
                PM1A,   32      // PM1a_EVT_BLK
            }

            Local0 = (PM1A & 0xFFFC)
            If (Local0 == Zero)
            {
                Return (Ones)
            }

            Return ((Local0 + 0x14) & 0xFFFF)
        }

        // The processor reports no idle power; the figures below are nominal ones for OS policy.
        Method (_CST, 0, Serialized)
        {
            // The NVS fields and the OS's capabilities come with CpuSsdt; should its
            // installation have failed, a halt is the one state known to be safe.
            If (!CondRefOf (\_PR.PMFF))
            {
                Return (Package (0x02)
                {
                    One,
                    Package (0x04) { HLTR, One, One, 1000 }
                })
            }

            Local0 = Package (0x05) {}
            If (\_PR.PDCV & 0x0100)
            {
                Local0 [Zero] = CSTE (MWRG (Zero), One, One, 1000)
            }
            Else
            {
                Local0 [Zero] = CSTE (HLTR, One, One, 1000)
            }

            Local1 = One

            // The deeper states need MWAIT from the OS or else the capture base.
            Local6 = Zero
            If (!(\_PR.PDCV & 0x0200))
            {
                Local6 = PLVL ()
            }

            If (Local6 != Ones)
            {
                Local2 = \_PR.PMFF
                If (Local2 & 0x08)
                {
                    Local0 [Local1] = CSTE (CREG (\_PR.C3MW, Local6, Zero), 0x02, \_PR.C3LT, 500)
                    Local1++
                }

                If (Local2 & 0x10)
                {
                    Local0 [Local1] = CSTE (CREG (\_PR.C6MW, Local6, One), 0x03, \_PR.C6LT, 350)
                    Local1++
                }

                If (Local2 & 0x60)
                {
                    Local0 [Local1] = CSTE (CREG (\_PR.C7MW, Local6, 0x02), 0x03, \_PR.C7LT, 200)
                    Local1++
                }

                // The deepest of C8, C9 and C10, at its own port.
                If (Local2 & 0x00380000)
                {
                    Local3 = 0x03
                    If (Local2 & 0x00100000)
                    {
                        Local3 = 0x04
                    }

                    If (Local2 & 0x00200000)
                    {
                        Local3 = 0x05
                    }

                    Local0 [Local1] = CSTE (CREG (\_PR.CDMW, Local6, Local3), 0x03, \_PR.CDLT, \_PR.CDPW)
                    Local1++
                }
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
