/*
 * P-states of CPU0: _PCT, _PSS and _PPC.
 *
 * The _PSS package below holds 16 placeholder entries of six DWord constants
 * (frequency, power, transition latency, bus-master latency, control, status).
 * CoreTuneDxe rewrites it with the boot's P-state table and shortens it to the
 * number of states, so the scope must stay the last object of the table.
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "Cpu0Ist", 0x00003000)
{
    External (\_PR_.CPU0, ProcessorObj)
    External (\_PR_.PSLI, FieldUnitObj)

    Scope (\_PR.CPU0)
    {
        // Control and status through IA32_PERF_CTL and IA32_PERF_STATUS.
        Name (_PCT, Package ()
        {
            ResourceTemplate () { Register (FFixedHW, 0, 0, 0, ,) },
            ResourceTemplate () { Register (FFixedHW, 0, 0, 0, ,) }
        })

        // The highest state the OS may use: the one of the Config TDP level selected at boot.
        // PSLI comes with CpuSsdt, which is installed after this table; should it be missing,
        // every state is available.
        Method (_PPC, 0, NotSerialized)
        {
            If (CondRefOf (\_PR.PSLI))
            {
                Return (\_PR.PSLI)
            }

            Return (Zero)
        }

        Name (_PSS, Package ()
        {
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 },
            Package () { 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000 }
        })
    }
}
