// What a flash part holds, kept by 4 KiB sector and made only when it is needed.
// A sector nobody has written reads as the part held it at first power-on (the
// profile's image or address pattern, then its fills), an erased sector as
// 0xFF. A sector gets storage of its own on its first write, or on its first
// read when a fill changed it from the image or pattern; until then it is shown
// from the image, or from the address pattern, which is computed once per
// process and shared by every part. Powering on a part thus costs nothing per
// byte, and a board touches only the sectors its boot uses.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/profile/config.h"

namespace sim {

class FlashContents {
 public:
  static constexpr uint32_t kSectorSize = 0x1000;

  FlashContents() = default;  // no part yet (size 0)
  // The part as it is at first power-on.
  explicit FlashContents(const SpiFlashConfig& PowerOn);

  uint32_t Size() const { return Bytes; }

  // The sector holding Address, read-only, from Address to the sector's end.
  const uint8_t* ReadView(uint32_t Address) const;
  // The sector holding Address with storage of its own, from Address to the sector's end.
  uint8_t* WriteView(uint32_t Address);
  void EraseSector(uint32_t Address);

  // One byte, peeked.
  uint8_t At(uint32_t Address) const;
  void Read(uint32_t Address, uint8_t* Out, uint32_t Length) const;
  // What a read of [Address, Address + Length) would give next, without reading.
  void Peek(uint32_t Address, uint8_t* Out, uint32_t Length) const;
  // True when [Address, Address + Length) holds Expected, or only 0xFF when Expected is null.
  bool Matches(uint32_t Address, const uint8_t* Expected, uint32_t Length) const;
  // Stores bytes as they are, with no NOR rule (tests and fault injection). A
  // whole sector of bytes that the last Read copied out of another sector,
  // and that still equal it, shares that sector's storage until either is
  // written. The bytes are looked for where that Read put them or, when Data
  // lies elsewhere, StreamOffset bytes into them (Data passed on in a copy of
  // the buffer, StreamOffset bytes into that copy).
  void Write(uint32_t Address, const uint8_t* Data, uint32_t Length, uint32_t StreamOffset = 0);
  // The whole part, peeked.
  std::vector<uint8_t> Image() const;

  // Marks the bits WeakBits of the byte at Address unstable (on top of any it had).
  void MakeUnstable(uint32_t Address, uint8_t WeakBits);
  // A program of Data over [Address, Address + Length): the weak bits it clears are firm 0s now.
  void SettleProgrammed(uint32_t Address, const uint8_t* Data, uint32_t Length);
  bool UnstableIn(uint32_t Address, uint32_t Length) const;
  // Unstable bytes by address, with their weak bits.
  const std::map<uint32_t, uint8_t>& Unstable() const { return Weak; }
  // Seeds what unstable bits sense.
  uint64_t NoiseSeed = 0;

  // Sectors with storage of their own (the rest are shown from a shared source).
  size_t StoredSectors() const;

 private:
  struct Sector {
    const uint8_t* View = nullptr;  // null: as at power-on, not looked at yet
    std::shared_ptr<uint8_t[]> Own; // set when View points into it
  };
  void Resolve(Sector& S, uint32_t Index) const;
  const uint8_t* RawView(uint32_t Address) const;  // no read: unstable bytes as last sensed
  static void MakeOwn(Sector& S);
  // Unstable bytes of [Address, Address + Length) sensed for one more read.
  void Sense(uint32_t Address, uint32_t Length) const;
  uint8_t Noise(uint32_t Address, uint64_t Read) const;
  void ForgetUnstable(uint32_t Address, uint32_t Length);
  bool ShareCopiedSector(Sector& S, const uint8_t* Data, uint32_t StreamOffset);

  uint32_t Bytes = 0;
  std::shared_ptr<const std::vector<uint8_t>> PowerOnImage;  // null: the address pattern
  std::vector<SpiFlashFill> Fills;
  mutable std::vector<Sector> Sectors;
  std::vector<bool> Filled;  // a fill touches the sector
  // Sectors holding an unstable byte have storage of their own, shared with no other.
  std::map<uint32_t, uint8_t> Weak;
  mutable uint64_t Reads = 0;  // reads that sensed an unstable byte
  // Where the last Read copied bytes to: a mirror writes them back elsewhere
  // in the part, and a whole sector of them, unchanged, need not be copied.
  struct CopiedOut {
    uintptr_t Out = 0;
    uint32_t Address = 0, Length = 0;
  };
  mutable CopiedOut LastRead;
};

}  // namespace sim
