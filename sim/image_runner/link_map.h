// The link map lld-link writes beside each image (/map): where a named global of
// the image lies. The runner reads a driver's module state there, as a debugger
// would, so that what the host build reports from its module state can be
// reported for the image too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct MapSymbol {
  uint32_t Rva;
  uint32_t Room;  // bytes up to the next symbol (or the end of the map's last section)
};

// The global Name (a C++ variable as the Microsoft mangling writes it, or a plain C
// name); nullopt when the map has no such symbol.
std::optional<MapSymbol> FindMapSymbol(const std::string& MapText, const std::string& Name);

}  // namespace sim
