/*
 * Zentrill: installed only when the policy enables the feature. Lets ASL code
 * elsewhere in the platform ask whether it is on (ZentrillFlags bit 0).
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "Zentrill", 0x00003000)
{
    External (\_PR_.ZNTF, FieldUnitObj)

    Scope (\_PR)
    {
        // ZNTF comes with CpuSsdt; without it the feature reads as off.
        Method (ZTEN, 0, NotSerialized)
        {
            If (CondRefOf (\_PR.ZNTF))
            {
                Return (\_PR.ZNTF & One)
            }

            Return (Zero)
        }
    }
}
