/*
 * Throttling states of the other logical processors: the same as CPU0's (Cpu0Tst).
 */
DefinitionBlock ("", "SSDT", 2, "CORETN", "ApTst", 0x00003000)
{
    External (\_PR_.CPU0._PTC, PkgObj)
    External (\_PR_.CPU0._TPC, MethodObj)
    External (\_PR_.CPU0._TSS, MethodObj)
    External (\_PR_.CPU1, ProcessorObj)
    External (\_PR_.CPU2, ProcessorObj)
    External (\_PR_.CPU3, ProcessorObj)
    External (\_PR_.CPU4, ProcessorObj)
    External (\_PR_.CPU5, ProcessorObj)
    External (\_PR_.CPU6, ProcessorObj)
    External (\_PR_.CPU7, ProcessorObj)

    Scope (\_PR.CPU1)
    {
        Method (_PTC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PTC)
        }

        Method (_TPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TPC ())
        }

        Method (_TSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TSS ())
        }
    }

    Scope (\_PR.CPU2)
    {
        Method (_PTC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PTC)
        }

        Method (_TPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TPC ())
        }

        Method (_TSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TSS ())
        }
    }

    Scope (\_PR.CPU3)
    {
        Method (_PTC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PTC)
        }

        Method (_TPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TPC ())
        }

        Method (_TSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TSS ())
        }
    }

    Scope (\_PR.CPU4)
    {
        Method (_PTC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PTC)
        }

        Method (_TPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TPC ())
        }

        Method (_TSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TSS ())
        }
    }

    Scope (\_PR.CPU5)
    {
        Method (_PTC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PTC)
        }

        Method (_TPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TPC ())
        }

        Method (_TSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TSS ())
        }
    }

    Scope (\_PR.CPU6)
    {
        Method (_PTC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PTC)
        }

        Method (_TPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TPC ())
        }

        Method (_TSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TSS ())
        }
    }

    Scope (\_PR.CPU7)
    {
        Method (_PTC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._PTC)
        }

        Method (_TPC, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TPC ())
        }

        Method (_TSS, 0, NotSerialized)
        {
            Return (\_PR.CPU0._TSS ())
        }
    }
}
