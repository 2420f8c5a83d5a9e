/*
 * C-states of CPU0: _CST built at run time from the PmNvsArea.
 *
 * The states offered are those PmFeatureFlags names, with the hints, latencies
 * and figures the driver wrote into the NVS area for this boot. An OS that
 * declared the native C-state instruction (_PDC/_OSC capability bit 8 for C1,
 * bit 9 for the deeper states) enters them with MWAIT (functional fixed
 * hardware). Any other OS gets C1 as a halt and the deeper states as reads of
 * the I/O ports the driver set up for I/O MWAIT redirection: the processor
 * turns such a read into MWAIT.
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
    External (\_PR_.CDIO, FieldUnitObj)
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

        // A state beyond C1: MWAIT hint Arg0 for an OS with the native instruction, else port Arg1.
        Method (CREG, 2, NotSerialized)
        {
            If (\_PR.PDCV & 0x0200)
            {
                Return (MWRG (Arg0))
            }

            Return (IORG (Arg1))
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

        // The first port of the redirection (C3; C6 and C7 follow it): the driver programs
        // it 0x14 into the ACPI I/O space, which begins with the PM1a event block the FADT
        // names. Zero when the FADT names none.
        Method (PLVL, 0, Serialized)
        {
            DataTableRegion (FADT, "FACP", "", "")
            Field (FADT, AnyAcc, NoLock, Preserve)
            {
                Offset (0x38),
                PM1A,   32      // PM1a_EVT_BLK
            }

            If ((PM1A & 0xFFFC) == Zero)
            {
                Return (Zero)
            }

            Return ((PM1A & 0xFFFC) + 0x14)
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
            Local1 = Zero
            Local2 = \_PR.PMFF
            Local5 = (\_PR.PDCV & 0x0200)   // the OS enters the states beyond C1 with MWAIT
            Local6 = Zero                   // else the port that enters C3
            If (!Local5)
            {
                Local6 = PLVL ()
            }

            If (Local2 & 0x02)
            {
                If (\_PR.PDCV & 0x0100)
                {
                    Local0 [Local1] = CSTE (MWRG (Zero), One, One, 1000)
                }
                Else
                {
                    Local0 [Local1] = CSTE (HLTR, One, One, 1000)
                }

                Local1++
            }

            // A state goes unoffered only when it needs a port and the port is unknown.
            If ((Local2 & 0x08) && (Local5 || Local6))
            {
                Local0 [Local1] = CSTE (CREG (\_PR.C3MW, Local6), 0x02, \_PR.C3LT, 500)
                Local1++
            }

            If ((Local2 & 0x10) && (Local5 || Local6))
            {
                Local0 [Local1] = CSTE (CREG (\_PR.C6MW, (Local6 + One)), 0x03, \_PR.C6LT, 350)
                Local1++
            }

            If ((Local2 & 0x60) && (Local5 || Local6))
            {
                Local0 [Local1] = CSTE (CREG (\_PR.C7MW, (Local6 + 0x02)), 0x03, \_PR.C7LT, 200)
                Local1++
            }

            If ((Local2 & 0x00380000) && (Local5 || \_PR.CDIO))
            {
                Local0 [Local1] = CSTE (CREG (\_PR.CDMW, \_PR.CDIO), 0x03, \_PR.CDLT, \_PR.CDPW)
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
