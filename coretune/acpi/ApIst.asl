/*
 * P-states of the other logical processors: they run the same table as CPU0,
 * so their objects defer to CPU0's (Cpu0Ist). Loaded at run time by CpuSsdt.
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "ApIst", 0x00003000)
{
    External (\_PR_.CPU0._PCT, PkgObj)
    External (\_PR_.CPU0._PPC, MethodObj)
    External (\_PR_.CPU0._PSS, PkgObj)
    External (\_PR_.CPU1, ProcessorObj)
    External (\_PR_.CPU2, ProcessorObj)
    External (\_PR_.CPU3, ProcessorObj)
    External (\_PR_.CPU4, ProcessorObj)
    External (\_PR_.CPU5, ProcessorObj)
    External (\_PR_.CPU6, ProcessorObj)
    External (\_PR_.CPU7, ProcessorObj)

    Scope (\_PR.CPU1)
    {
        Method (_PCT, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PCT)
        }

        Method (_PPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PPC ())
        }

        Method (_PSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PSS)
        }
    }

    Scope (\_PR.CPU2)
    {
        Method (_PCT, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PCT)
        }

        Method (_PPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PPC ())
        }

        Method (_PSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PSS)
        }
    }

    Scope (\_PR.CPU3)
    {
        Method (_PCT, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PCT)
        }

        Method (_PPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PPC ())
        }

        Method (_PSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PSS)
        }
    }

    Scope (\_PR.CPU4)
    {
        Method (_PCT, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PCT)
        }

        Method (_PPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PPC ())
        }

        Method (_PSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PSS)
        }
    }

    Scope (\_PR.CPU5)
    {
        Method (_PCT, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PCT)
        }

        Method (_PPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PPC ())
        }

        Method (_PSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PSS)
        }
    }

    Scope (\_PR.CPU6)
    {
        Method (_PCT, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PCT)
        }

        Method (_PPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PPC ())
        }

        Method (_PSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PSS)
        }
    }

    Scope (\_PR.CPU7)
    {
        Method (_PCT, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PCT)
        }

        Method (_PPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PPC ())
        }

        Method (_PSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PSS)
        }
    }
}
