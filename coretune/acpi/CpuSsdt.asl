/*
 * Processor power-management root table, always installed.
 *
 * Holds the PNVS region over the PmNvsArea and the SSDT package that tells
 * where the run-time loadable tables lie. CoreTuneDxe patches the package
 * values and the region's address and length at boot; the placeholders below
 * are DWord/Word constants so that the AML keeps a fixed shape for it.
 *
 * The platform DSDT declares the processors \_PR.CPU0 to \_PR.CPU7. When the
 * package has several logical processors, the driver leaves the per-thread
 * tables (ApIst, Cpu0Cst, ApCst) in reserved memory instead of installing
 * them; the first _PDC or _OSC call of any processor loads them from there.
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "CpuSsdt", 0x00003000)
{
    External (\_PR_.CPU0, ProcessorObj)
    External (\_PR_.CPU1, ProcessorObj)
    External (\_PR_.CPU2, ProcessorObj)
    External (\_PR_.CPU3, ProcessorObj)
    External (\_PR_.CPU4, ProcessorObj)
    External (\_PR_.CPU5, ProcessorObj)
    External (\_PR_.CPU6, ProcessorObj)
    External (\_PR_.CPU7, ProcessorObj)

    Scope (\_PR)
    {
        // Name, address and length of Cpu0Ist, ApIst, Cpu0Cst and ApCst, in this order.
        Name (SSDT, Package ()
        {
            "CPU0IST ", 0x80000000, 0x80000000,
            "APIST   ", 0x80000000, 0x80000000,
            "CPU0CST ", 0x80000000, 0x80000000,
            "APCST   ", 0x80000000, 0x80000000
        })

        // Only this code reads the area at run time, so no access needs the global lock.
        OperationRegion (PNVS, SystemMemory, 0x80000000, 0xAA55)
        Field (PNVS, AnyAcc, NoLock, Preserve)
        {
            REVN,   8,      // Revision
            PMFF,   32,     // PmFeatureFlags
            Offset (6),
            TTP5,   8,      // TempTargetPlus5
            TTP8,   8,      // TempTargetPlus8
            TTMO,   8,      // TempTargetMinusOffset
            CPUS,   32,     // CpuSignature
            PSLI,   8,      // PStateLimitIndex
            CTCU,   8,      // CtdpCustom
            CTLC,   8,      // CtdpLevelCount
            CTBL,   8,      // CtdpBootLevel
            T0P1,   16,     // CtdpLevel[0].PowerLimit1
            T0P2,   16,     // CtdpLevel[0].PowerLimit2
            T0TW,   8,      // CtdpLevel[0].PowerLimit1Time
            T0CC,   8,      // CtdpLevel[0].CtdpControl
            T0TR,   8,      // CtdpLevel[0].TarRatio
            T0PI,   8,      // CtdpLevel[0].PStateIndex
            T1P1,   16,
            T1P2,   16,
            T1TW,   8,
            T1CC,   8,
            T1TR,   8,
            T1PI,   8,
            T2P1,   16,
            T2P2,   16,
            T2TW,   8,
            T2CC,   8,
            T2TR,   8,
            T2PI,   8,
            C3MW,   8,      // C3MwaitHint
            C6MW,   8,      // C6MwaitHint
            C7MW,   8,      // C7MwaitHint
            CDMW,   8,      // DeepCMwaitHint
            C3LT,   16,     // C3Latency
            C6LT,   16,     // C6Latency
            C7LT,   16,     // C7Latency
            CDLT,   16,     // DeepCLatency
            CDIO,   16,     // DeepCIoAddress
            CDPW,   16,     // DeepCPower
            ZNTF,   8,      // ZentrillFlags
            Offset (75),
            FXV1,   16,     // FixedValue1
            FXV2,   16,     // FixedValue2
            FXV3,   16,     // FixedValue3
            FXV4,   8       // FixedValue4
        }

        // Tables loaded so far (bit 0 ApIst, bit 1 Cpu0Cst, bit 2 ApCst) and their handles.
        Name (TLDS, Zero)
        Name (HAIS, Zero)
        Name (HC0C, Zero)
        Name (HACS, Zero)

        // Capabilities of the last _PDC or _OSC call taken; _CST offers the native
        // C-state instruction only where they declare it (bit 8 for C1, bit 9 beyond).
        Name (PDCV, Zero)

        Method (LDAI, 0, Serialized)
        {
            OperationRegion (TBLR, SystemMemory, DerefOf (SSDT [4]), DerefOf (SSDT [5]))
            Load (TBLR, HAIS)
        }

        Method (LDCC, 0, Serialized)
        {
            OperationRegion (TBLR, SystemMemory, DerefOf (SSDT [7]), DerefOf (SSDT [8]))
            Load (TBLR, HC0C)
        }

        Method (LDAC, 0, Serialized)
        {
            OperationRegion (TBLR, SystemMemory, DerefOf (SSDT [10]), DerefOf (SSDT [11]))
            Load (TBLR, HACS)
        }

        // Loads the reserved-memory tables that this boot's features call for, once.
        // Only with MultiThread (PmFeatureFlags bit 9) are they kept in reserved memory;
        // without it the package addresses point at memory released during boot.
        Method (LDTB, 1, Serialized)
        {
            PDCV = Arg0
            If (!(PMFF & 0x0200))
            {
                Return (Zero)
            }

            If ((PMFF & 0x01) && !(TLDS & 0x01))
            {
                TLDS |= 0x01
                LDAI ()
            }

            If (PMFF & 0x7A)
            {
                If (!(TLDS & 0x02))
                {
                    TLDS |= 0x02
                    LDCC ()
                }

                If (!(TLDS & 0x04))
                {
                    TLDS |= 0x04
                    LDAC ()
                }
            }

            Return (Zero)
        }

        // _PDC: Arg0 is a buffer of revision 1, a count and that many capability DWords. A call
        // this code does not understand (not a buffer, another revision, shorter than its header
        // or than its count says) changes nothing: capabilities and loaded tables stay as they were.
        Method (PDCH, 1, Serialized)
        {
            If (ObjectType (Arg0) != 0x03)  // not a buffer
            {
                Return (Zero)
            }

            Local0 = (SizeOf (Arg0) >> 0x02)
            If (Local0 < 0x02)
            {
                Return (Zero)
            }

            CreateDWordField (Arg0, Zero, REVS)
            CreateDWordField (Arg0, 0x04, SIZE)
            If ((REVS != One) || (Local0 < (SIZE + 0x02)))
            {
                Return (Zero)
            }

            Local1 = Zero
            If (SIZE)
            {
                CreateDWordField (Arg0, 0x08, CAPB)
                Local1 = CAPB
            }

            Return (LDTB (Local1))
        }

        // _OSC with the processor UUID, revision 1: capabilities in the second DWord of Arg3,
        // the same bits as _PDC's. A call this code does not take (unknown UUID or revision, a
        // query, no capability DWord, a buffer shorter than its count) changes nothing; the
        // status DWord says why where the standard has a bit for it.
        Method (OSCH, 4, Serialized)
        {
            If (ObjectType (Arg3) != 0x03)  // not a buffer
            {
                Return (Arg3)
            }

            Local0 = (SizeOf (Arg3) >> 0x02)
            If (Local0 == Zero)
            {
                Return (Arg3)
            }

            CreateDWordField (Arg3, Zero, STS0)
            Local1 = Zero
            If (ObjectType (Arg0) == 0x03)
            {
                Local1 = (Arg0 == ToUUID ("4077a616-290c-47be-9ebd-d87058713953"))
            }

            If (!Local1)
            {
                STS0 |= 0x04    // unrecognised UUID
                Return (Arg3)
            }

            If (Arg1 != One)
            {
                STS0 |= 0x08    // unrecognised revision
                Return (Arg3)
            }

            If ((STS0 & One) || (Arg2 < 0x02))
            {
                Return (Arg3)   // a query, or nothing to take
            }

            If (Local0 < Arg2)
            {
                STS0 |= 0x02    // _OSC failure
                Return (Arg3)
            }

            CreateDWordField (Arg3, 0x04, CAP0)
            LDTB (CAP0)
            Return (Arg3)
        }
    }

    Scope (\_PR.CPU0)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }

    Scope (\_PR.CPU1)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }

    Scope (\_PR.CPU2)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }

    Scope (\_PR.CPU3)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }

    Scope (\_PR.CPU4)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }

    Scope (\_PR.CPU5)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }

    Scope (\_PR.CPU6)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }

    Scope (\_PR.CPU7)
    {
        Method (_PDC, 1, NotSerialized)
        {
            \_PR.PDCH (Arg0)
        }

        Method (_OSC, 4, NotSerialized)
        {
            Return (\_PR.OSCH (Arg0, Arg1, Arg2, Arg3))
        }
    }
}
