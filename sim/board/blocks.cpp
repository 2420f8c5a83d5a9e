#include "sim/board/blocks.h"

#include "sim/board/board.h"
#include "sim/board/pcu_mailbox.h"
#include "sim/board/spi_flash.h"
#include "sim/board/cmos.h"

namespace sim {

// One line per hardware block; each reads its own profile keys.
void AttachBlocks(Board& B) {
  AttachPcuMailbox(B);
  AttachSpiFlash(B);
  AttachExtendedCmos(B);
}

}  // namespace sim
