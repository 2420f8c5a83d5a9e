// UCS-2 names and memory types as the reports and profiles write them.
#include <cstdio>

#include "sim/core/core.h"

namespace sim {

// Widens char by char without decoding UTF-8, so it suits ASCII names.
std::u16string ToU16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

std::string FromU16(const std::u16string& S) {
  std::string Out;
  // One character comes out for each UTF-16 unit, so lengths match; a surrogate pair becomes two
  // question marks.
  for (char16_t C : S) Out += C < 0x80 ? char(C) : '?';
  return Out;
}

// The enumeration value is the index, so the names must keep its order: 7 gives
// EfiConventionalMemory. A name must exist for every value below EfiMaxMemoryType.
std::string MemoryTypeName(EFI_MEMORY_TYPE Type) {
  static constexpr const char* Names[] = {"EfiReservedMemoryType",
                                          "EfiLoaderCode",
                                          "EfiLoaderData",
                                          "EfiBootServicesCode",
                                          "EfiBootServicesData",
                                          "EfiRuntimeServicesCode",
                                          "EfiRuntimeServicesData",
                                          "EfiConventionalMemory",
                                          "EfiUnusableMemory",
                                          "EfiACPIReclaimMemory",
                                          "EfiACPIMemoryNVS",
                                          "EfiMemoryMappedIO",
                                          "EfiMemoryMappedIOPortSpace",
                                          "EfiPalCode",
                                          "EfiPersistentMemory"};
  // Values from EfiMaxMemoryType up are written as a number instead of reading past the table.
  return Type < EfiMaxMemoryType ? Names[Type] : "memory type " + std::to_string(uint32_t(Type));
}

}  // namespace sim
