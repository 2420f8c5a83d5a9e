// Module state of FlashMirrorDxe, one instance, zero at image load.
#pragma once

#include <stdint.h>

#include "flashmirror/records.h"
#include "flashmirror/spi_tables.h"
#include "interfaces/flashmirror/pch_spi.h"
#include "interfaces/flashmirror/spi_smm_request.h"
#include "interfaces/framework/smm_base.h"

struct FlashMirrorState {
  // Update flow.
  uint8_t BackupRebootPending;
  uint8_t BackupUpdateDone;
  uint8_t RequestFromVariable;  // the request was read from the variable, not from CMOS
  // Flash access layer.
  const FlashPartInterface* Part;
  // SPI part driver.
  PchSpiProtocol* Spi;
  SpiSmmRequest* SmmRequest;
  EFI_SMM_BASE_PROTOCOL* SmmBase;
  EFI_SMM_INSIDE_OUT InSmm;
  // Built by the entry point; identification writes BiosStartOffset into the accepted table.
  SpiInitTable InitTables[SpiInitTableCount];
};

extern FlashMirrorState gFlashMirror;
