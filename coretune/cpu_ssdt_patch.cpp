// CpuSsdt learns where the other tables and the PmNvsArea lie: the "SSDT"
// package takes the addresses and lengths of the tables the ASL code loads,
// the PNVS operation region the area's address and size.
#include "coretune/acpi_tables.h"
#include "coretune/aml.h"
#include "coretune/coretune.h"

void PatchCpuSsdt(uint8_t* Table) {
  uint32_t End = TableLength(Table);
  for (uint32_t P = 0; P < End; ++P) {
    if (IsNamedObject(Table, P, End, AML_NAME_OP, "SSDT")) {
      if (!FitsInTable(P, SsdtPackageSize, End)) continue;
      for (unsigned E = 0; E < SsdtPackageEntries; ++E) {
        SsdtId Id = SsdtPackageTables[E];
        uint8_t* Entry = Table + P + SsdtPackageFirstValue + E * SsdtPackageEntryStride;
        WriteLe32(Entry, static_cast<uint32_t>(CoreTune().SsdtAddress[Id]));
        WriteLe32(Entry + SsdtPackageLengthOffset, CoreTune().SsdtLength[Id]);
      }
      continue;
    }
    if (IsNamedObject(Table, P, End, AML_OP_REGION_OP, "PNVS")) {
      if (FitsInTable(P, PnvsSize, End)) {
        WriteLe32(Table + P + PnvsOffsetField, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(NvsArea())));
        WriteLe16(Table + P + PnvsLengthField, sizeof(PmNvsArea));
      }
      return;
    }
  }
}
