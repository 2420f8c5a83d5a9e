// GUIDs, UCS-2 names and memory types as the reports and profiles write them.
#include <cstdio>

#include "sim/core/core.h"

namespace sim {

std::string GuidToString(const EFI_GUID& G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::u16string ToU16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

std::string FromU16(const std::u16string& S) {
  std::string Out;
  for (char16_t C : S) Out += C < 0x80 ? char(C) : '?';
  return Out;
}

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
  return Type < EfiMaxMemoryType ? Names[Type] : "memory type " + std::to_string(uint32_t(Type));
}

}  // namespace sim
