/*
 * C-states of the other logical processors: the same as CPU0's (Cpu0Cst).
 * Loaded at run time by CpuSsdt.
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "ApCst", 0x00003000)
{
    External (\_PR_.CPU0._CST, MethodObj)
    External (\_PR_.CPU1, ProcessorObj)
    External (\_PR_.CPU2, ProcessorObj)
    External (\_PR_.CPU3, ProcessorObj)
    External (\_PR_.CPU4, ProcessorObj)
    External (\_PR_.CPU5, ProcessorObj)
    External (\_PR_.CPU6, ProcessorObj)
    External (\_PR_.CPU7, ProcessorObj)

    Scope (\_PR.CPU1)
    {
        Method (_CST, 0, NotSerialized)
        {
            Return (\_PR.CPU0._CST ())
        }
    }

    Scope (\_PR.CPU2)
    {
        Method (_CST, 0, NotSerialized)
        {
            Return (\_PR.CPU0._CST ())
        }
    }

    Scope (\_PR.CPU3)
    {
        Method (_CST, 0, NotSerialized)
        {
            Return (\_PR.CPU0._CST ())
        }
    }

    Scope (\_PR.CPU4)
    {
        Method (_CST, 0, NotSerialized)
        {
            Return (\_PR.CPU0._CST ())
        }
    }

    Scope (\_PR.CPU5)
    {
        Method (_CST, 0, NotSerialized)
        {
            Return (\_PR.CPU0._CST ())
        }
    }

    Scope (\_PR.CPU6)
    {
        Method (_CST, 0, NotSerialized)
        {
            Return (\_PR.CPU0._CST ())
        }
    }

    Scope (\_PR.CPU7)
    {
        Method (_CST, 0, NotSerialized)
        {
            Return (\_PR.CPU0._CST ())
        }
    }
}
