// A DXE driver's PE32+ file as a firmware core loads it: the headers checked,
// the sections placed at their addresses in a buffer of the image's size, the
// base relocations applied for wherever the buffer will lie.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  bool Code;  // holds code (or may be executed)
};

struct PeImage {
  std::string File;  // as named when read, for messages
  uint64_t PreferredBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t EntryPoint = 0;  // relative to the image base
  uint16_t Subsystem = 0;
  std::vector<PeSection> Sections;
  // Offsets of the 64-bit absolute addresses to adjust when the image does not lie at its
  // preferred base.
  std::vector<uint32_t> Relocations;
  // The image as it lies in memory at its preferred base: headers, then each section at
  // its address, zero-filled past its file data.
  std::vector<uint8_t> Memory;

  // The bytes to place at Base: Memory with every relocation adjusted.
  std::vector<uint8_t> PlacedAt(uint64_t Base) const;
  // True when [Rva, Rva + Length) lies in a section that holds code.
  bool InCode(uint32_t Rva, uint32_t Length = 1) const;
};

// Thrown for a file a firmware core would refuse; what() is one line naming the file
// and the problem.
struct PeImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses and checks a PE32+ image: x86-64, an EFI subsystem, no imports, sections
// aligned, inside the image and not overlapping, relocations of a kind and at places
// a firmware core can apply, the entry point in code.
PeImage ParsePeImage(const std::vector<uint8_t>& Bytes, const std::string& File);
PeImage ReadPeImage(const std::string& Path);

}  // namespace sim
