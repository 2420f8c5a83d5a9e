// The SPI flash part and the chipset's flash-protection registers: JEDEC ID,
// size and NOR semantics (erase sets 0xFF, program only clears bits), a status
// register with write-enable latch and block-protect bits, contents that persist
// across resets, the memory-mapped window that shows them below 4 GiB, the BIOS
// control byte (0:31.0 offset 0xDC), the protected-range registers and the
// flash-configuration lock-down bit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/profile/config.h"
#include "sim/host/host_memory.h"
#include "sim/board/persistent_state.h"

namespace sim {

class Board;

// A page program wraps within its page; the controller never lets a program
// cycle cross one.
constexpr uint32_t kSpiPageSize = 0x100;

// SPI opcodes the part understands.
enum SpiFlashOpcode : uint8_t {
  SpiOpWriteStatus = 0x01,
  SpiOpProgram = 0x02,
  SpiOpRead = 0x03,
  SpiOpWriteDisable = 0x04,
  SpiOpReadStatus = 0x05,
  SpiOpWriteEnable = 0x06,
  SpiOpEraseSector = 0x20,
  SpiOpEnableWriteStatus = 0x50,
  SpiOpEraseBlock = 0xD8,
  SpiOpJedecId = 0x9F,
};

// A run of like commands the part received, as the report and tests see them:
// Count commands of one opcode with the same outcome, each of Length data bytes,
// the K-th at AddressOf(K). A program stream is one run (or three, when its
// first and last programs are shorter), not one record per program.
struct SpiFlashCommand {
  uint8_t Opcode;
  uint32_t Address;  // linear, of the first command
  uint32_t Length;   // data bytes of each command (programs, reads)
  bool Accepted;     // false: the part ignored it (no write enable, block protected)
  bool FromSmm;
  uint32_t Count = 1;
  bool Cut = false;  // the power failed inside it
  // How far apart the commands of a run are: a program's length, a sector for an erase.
  uint32_t Stride() const;
  uint32_t AddressOf(uint32_t K) const { return Address + K * Stride(); }
};

class SpiFlashPart {
 public:
  // The contents, the block-protect bits, the write-command count and the
  // stuck bits live in the machine's persistent state.
  SpiFlashPart(SpiFlashPersistent& Nv, uint32_t JedecId);

  uint32_t Size() const { return Bytes.Size(); }
  uint32_t JedecId() const { return Id; }
  // The contents as the memory-mapped window shows them.
  FlashContents& Contents() { return Bytes; }
  uint8_t At(uint32_t Address) const { return Bytes.At(Address); }
  // The whole part, as --flash-out writes it.
  std::vector<uint8_t> Image() const { return Bytes.Image(); }
  // Changes a byte behind the part's back, as a disturbed cell would.
  void Poke(uint32_t Address, uint8_t Value) { Bytes.Write(Address, &Value, 1); }

  // The part side of a command. Writes need the write-enable latch (or, for the
  // status register, the enable-write-status latch) and clear it afterwards.
  void Prefix(uint8_t Opcode);
  bool EraseSector(uint32_t Address, bool FromSmm);
  bool Program(uint32_t Address, const uint8_t* Data, uint32_t Length, bool FromSmm);
  bool WriteStatus(uint8_t Value, bool FromSmm);
  uint8_t ReadStatus() const { return Status; }
  void Read(uint32_t Address, uint8_t* Data, uint32_t Length);

  // A stream of programs, each preceded by the write-enable prefix, of
  // [Address, Address + Length) in pieces of at most Chunk bytes that never
  // cross a page: what Prefix and Program would do piece by piece, done at
  // once. It applies only when nothing can make one piece differ from the next
  // (the part idle and unprotected, no stuck bit in the range, no power cut
  // due within the stream, no unstable byte in the range); otherwise it does
  // nothing and returns 0. Returns
  // the programs done; each left the part busy for ProgramPolls status reads.
  uint32_t ProgramStream(uint32_t Address, const uint8_t* Data, uint32_t Length, uint32_t Chunk, bool FromSmm);

  std::vector<SpiStuckBits>& StuckBits;  // sorted by address
  // After this many accepted-or-not write commands since power-on the power fails
  // (0 = never). Checked by the controller, which ends the boot.
  uint64_t PowerCutAfter = 0;
  // Or the power fails inside that command: an erase leaves some bytes of its
  // sector erased, some as they were and some unstable; a program clears some
  // of the bits it would clear; a status write changes some of the bits it
  // would change. Which ones, the cut's seed decides; how many, its progress.
  std::optional<SpiFlashConfig::PowerCutInside> CutInside;
  uint64_t WriteCommands = 0;  // erase, program and status writes received since power-on, across boots
  bool PowerCutPending() const {
    return (PowerCutAfter != 0 && WriteCommands == PowerCutAfter) || CutInsideNow();
  }

  // A slow part: an accepted erase or program completes at the N-th status read
  // after it (ErasePolls, ProgramPolls; 0 = at once). Until then status bit 0
  // (write in progress) reads 1 and every other command is ignored.
  unsigned ErasePolls = 0, ProgramPolls = 0;
  unsigned BusyPolls = 0;  // status reads left until the command in progress completes
  bool Busy() const { return BusyPolls != 0; }
  // A status read over the bus, which brings a command in progress one poll nearer its end.
  uint8_t PollStatus();

  const LogVector<SpiFlashCommand>& Log() const { return CommandLog; }
  // Commands received in this boot (the log's runs added up).
  uint64_t CommandCount() const;
  void ClearLog() { CommandLog.clear(); }

 private:
  bool TakeWriteLatch(bool StatusWrite);
  bool CutInsideNow() const { return CutInside && WriteCommands == CutInside->Command; }
  // Whether the interrupted command got to the Salt-th cell (bit, byte) at Key.
  bool CutReached(uint64_t Key, unsigned Salt) const;
  void PartialErase(uint32_t Address);
  void Persist();
  void Record(const SpiFlashCommand& Command);
  // The first stuck bit at or after Address.
  std::vector<SpiStuckBits>::iterator FirstStuckBitFrom(uint32_t Address) const;
  bool StuckBitIn(uint32_t Address, uint32_t Length) const;
  void ProgramBytes(uint32_t Address, const uint8_t* Data, uint32_t Length);
  SpiFlashPersistent& Nv;
  FlashContents& Bytes;
  uint32_t Id;
  uint8_t Status = 0;  // bit 1 write-enable latch, bits 4:2 block protect
  bool StatusWriteLatch = false;
  LogVector<SpiFlashCommand> CommandLog;
};

// BIOS control, protected ranges and the lock-down bit, plus the part itself.
class SpiFlashBlock {
 public:
  // Powers the part on (its contents from the profile at first power-on) and
  // maps the window and the protection registers into the board.
  SpiFlashBlock(Board& B, const SpiFlashConfig& Config);
  SpiFlashBlock(const SpiFlashBlock&) = delete;
  SpiFlashBlock& operator=(const SpiFlashBlock&) = delete;

  std::unique_ptr<SpiFlashPart> Part;
  uint32_t ProtectedRange[5] = {};
  bool LockedDown = false;
  // Accesses by address of the protected-range registers (reads and writes), for tests.
  std::map<uint64_t, unsigned> RangeReads, RangeWrites;
  uint8_t BiosControl(Board& B) const;
  // True when an enabled write-protected range covers any byte of [Address, Address + Length).
  bool WriteProtected(uint32_t Address, uint32_t Length) const;
};

constexpr uint64_t kFlashWindowTop = 0x100000000ull;
constexpr uint64_t kProtectedRangeBase = 0xFED1F874;   // PR0; PR1..PR4 follow every 4 bytes
constexpr uint64_t kFlashStatusRegister = 0xFED1F804;  // bit 15: flash configuration locked down
constexpr uint32_t kBiosControlOffset = 0xDC;          // bus 0, device 31, function 0

// The board's flash block.
SpiFlashBlock* FindSpiFlash(Board& B);

}  // namespace sim
