/*
 * Config TDP levels for OS and platform ASL code, from the PmNvsArea:
 * TDPL returns the levels, TDPB the level selected at boot.
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "CtdpB", 0x00003000)
{
    External (\_PR_.CTLC, FieldUnitObj)
    External (\_PR_.CTBL, FieldUnitObj)
    External (\_PR_.T0P1, FieldUnitObj)
    External (\_PR_.T0P2, FieldUnitObj)
    External (\_PR_.T0TW, FieldUnitObj)
    External (\_PR_.T0CC, FieldUnitObj)
    External (\_PR_.T0TR, FieldUnitObj)
    External (\_PR_.T0PI, FieldUnitObj)
    External (\_PR_.T1P1, FieldUnitObj)
    External (\_PR_.T1P2, FieldUnitObj)
    External (\_PR_.T1TW, FieldUnitObj)
    External (\_PR_.T1CC, FieldUnitObj)
    External (\_PR_.T1TR, FieldUnitObj)
    External (\_PR_.T1PI, FieldUnitObj)
    External (\_PR_.T2P1, FieldUnitObj)
    External (\_PR_.T2P2, FieldUnitObj)
    External (\_PR_.T2TW, FieldUnitObj)
    External (\_PR_.T2CC, FieldUnitObj)
    External (\_PR_.T2TR, FieldUnitObj)
    External (\_PR_.T2PI, FieldUnitObj)

    Scope (\_PR)
    {
        Method (TDPE, 6, Serialized)
        {
            Local0 = Package (0x06) {}
            Local0 [Zero] = Arg0
            Local0 [One] = Arg1
            Local0 [0x02] = Arg2
            Local0 [0x03] = Arg3
            Local0 [0x04] = Arg4
            Local0 [0x05] = Arg5
            Return (Local0)
        }

        // Per level: PL1 and PL2 (processor power units), PL1 time window (s),
        // control value, turbo activation ratio, index of its P-state.
        // The fields come with CpuSsdt; without it there are no levels to report.
        Method (TDPL, 0, Serialized)
        {
            If (!CondRefOf (\_PR.CTLC))
            {
                Return (Package (Zero) {})
            }

            Local0 = \_PR.CTLC
            If (Local0 > 0x03)
            {
                Local0 = 0x03
            }

            Local1 = Package (Local0) {}
            If (Local0 > Zero)
            {
                Local1 [Zero] = TDPE (\_PR.T0P1, \_PR.T0P2, \_PR.T0TW, \_PR.T0CC, \_PR.T0TR, \_PR.T0PI)
            }

            If (Local0 > One)
            {
                Local1 [One] = TDPE (\_PR.T1P1, \_PR.T1P2, \_PR.T1TW, \_PR.T1CC, \_PR.T1TR, \_PR.T1PI)
            }

            If (Local0 > 0x02)
            {
                Local1 [0x02] = TDPE (\_PR.T2P1, \_PR.T2P2, \_PR.T2TW, \_PR.T2CC, \_PR.T2TR, \_PR.T2PI)
            }

            Return (Local1)
        }

        Method (TDPB, 0, NotSerialized)
        {
            If (CondRefOf (\_PR.CTBL))
            {
                Return (\_PR.CTBL)
            }

            Return (Zero)
        }
    }
}
