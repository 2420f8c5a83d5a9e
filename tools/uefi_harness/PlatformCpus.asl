/*
 * The part of a board's DSDT that the processor SSDTs rely on: the processors
 * declared as \_PR.CPU0 to \_PR.CPU7. The harness installs it before any
 * driver runs, so it precedes the processor SSDTs in the XSDT.
 *
 * QEMU's DSDT declares the same processors again, as \_SB.CPUS.C000 and on,
 * with the processor IDs of its MADT (0, 1, ...). An OS rejects every
 * declaration of an ID that is declared twice, so these take IDs of their own
 * (0x80 + n) and name their local APIC (ID n) through _MAT. The OS binds the
 * first declaration of each processor it meets, which is this one (\_PR comes
 * before \_SB), and turns QEMU's away. Declarations beyond the guest's
 * processors match no local APIC and are left alone.
 *
 * No processor block: every state the SSDTs describe goes through functional
 * fixed hardware.
 */
DefinitionBlock ("", "SSDT", 2, "HARNSS", "CpuDecl", 0x00000001)
{
    Scope (\_PR)
    {
        // _MAT: one processor local APIC entry (type 0, length 8, processor
        // ID, APIC ID, flags "enabled").
        Processor (CPU0, 0x80, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00 })
        }

        Processor (CPU1, 0x81, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x81, 0x01, 0x01, 0x00, 0x00, 0x00 })
        }

        Processor (CPU2, 0x82, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x82, 0x02, 0x01, 0x00, 0x00, 0x00 })
        }

        Processor (CPU3, 0x83, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x83, 0x03, 0x01, 0x00, 0x00, 0x00 })
        }

        Processor (CPU4, 0x84, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x84, 0x04, 0x01, 0x00, 0x00, 0x00 })
        }

        Processor (CPU5, 0x85, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x85, 0x05, 0x01, 0x00, 0x00, 0x00 })
        }

        Processor (CPU6, 0x86, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x86, 0x06, 0x01, 0x00, 0x00, 0x00 })
        }

        Processor (CPU7, 0x87, 0x00000000, 0x00)
        {
            Name (_MAT, Buffer () { 0x00, 0x08, 0x87, 0x07, 0x01, 0x00, 0x00, 0x00 })
        }
    }
}
