// Registers at MCHBAR offsets. Earlier firmware (or a virtual machine) may leave
// MCHBAR at 0, or programmed without its enable bit; its offsets would then land
// in low physical memory or in a range that reads all ones, so a step skips each
// such access and notes that it did.
#include "coretune/coretune.h"
#include "fwsupport/support.h"

bool MchBarRegister(uint32_t Offset, uint32_t Step, uint32_t* Address) {
  uint32_t Base = ReadMchBar();
  if (Base == 0) {
    CoreTune().MchBarSkipped |= Step;
    return false;
  }
  *Address = Base + Offset;
  return true;
}
