// Read-modify-write of one MSR bit, the shape most register steps take.
#include "coretune/coretune.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"

void UpdateMsrBit(uint32_t Msr, unsigned Bit, bool On) { WriteMsr(Msr, SetBit(ReadMsr(Msr), Bit, On)); }
