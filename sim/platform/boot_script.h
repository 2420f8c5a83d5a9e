// The S3 resume script behind the Framework boot-script save protocol, the
// current S3 save-state protocol or both (profile "core"): keeps every entry
// with its arguments, whichever protocol recorded it, and replays the resume
// script onto a board whose memory-mapped and I/O state was lost, as S3 resume
// would.
#pragma once

#include <string>
#include <vector>

#include "interfaces/framework/boot_script_write.h"
#include "interfaces/pi/s3_save_state.h"
#include "sim/platform/platform.h"

namespace sim {

// Opcodes in the Framework numbering, whichever protocol recorded the entry.
struct BootScriptEntry {
  uint16_t Table = 0;
  uint16_t Opcode = 0;
  uint32_t Width = 0;            // width code: 0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit
  uint64_t Address = 0;          // port or memory address
  uint64_t Count = 0;            // items of a write
  std::vector<uint64_t> Values;  // a write's items, as read when it was recorded
  uint64_t Mask = 0;             // poll
  uint64_t Value = 0;            // poll
  uint64_t Microseconds = 0;
  uint64_t Polls = 0;
  std::string Recorder;  // the image that recorded it
};

struct BootScriptRecorder : PlatformComponent {
  explicit BootScriptRecorder(Platform& P);  // publishes the protocols
  struct Interface {
    EFI_BOOT_SCRIPT_SAVE_PROTOCOL Protocol;  // first: the driver's This
    BootScriptRecorder* Owner;
  };
  struct SaveStateInterface {
    EFI_S3_SAVE_STATE_PROTOCOL Protocol;
    BootScriptRecorder* Owner;
  };
  Interface Iface{};
  SaveStateInterface SaveState{};
  Platform* Plat = nullptr;
  std::vector<BootScriptEntry> Entries;

  struct ReplayResult {
    unsigned Applied = 0;
    std::vector<std::string> Problems;  // polls that never matched, unknown opcodes
  };
  // Applies the entries of table 0 in order: I/O writes, memory writes, polls.
  ReplayResult Replay(Board& Target, uint16_t Table = EFI_ACPI_S3_RESUME_SCRIPT_TABLE) const;
};

std::string BootScriptOpcodeName(uint16_t Opcode);
Json BootScriptEntryToJson(const BootScriptEntry& E);

BootScriptRecorder* FindBootScript(Platform& P);

}  // namespace sim
