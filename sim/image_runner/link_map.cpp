// Lines of interest in an lld-link map:
//   Preferred load address is 0000000180000000
//    0001:00000000 00003a85H .text                   CODE
//    0002:00000010       ?gCoreTune@@3UCoreTuneState@@A 0000000180003fa0     x.lto.obj
// The last column but one of a symbol line is its address at the preferred base;
// link-time optimisation may add a ".N" suffix to a name it made local.
#include "sim/image_runner/link_map.h"

#include <map>
#include <sstream>
#include <vector>

namespace sim {

namespace {

bool NamesSymbol(const std::string& Symbol, const std::string& Name) {
  std::string Base = Symbol;
  if (size_t Dot = Base.rfind('.'); Dot != std::string::npos && Dot + 1 < Base.size() &&
                                    Base.find_first_not_of("0123456789", Dot + 1) == std::string::npos)
    Base.resize(Dot);
  return Base == Name || Base.rfind("?" + Name + "@@", 0) == 0;
}

}  // namespace

std::optional<MapSymbol> FindMapSymbol(const std::string& MapText, const std::string& Name) {
  std::istringstream In(MapText);
  std::string Line;
  uint64_t PreferredBase = 0;
  bool HaveBase = false;
  std::map<uint64_t, bool> Addresses;  // every symbol's, and each section's end
  std::optional<uint64_t> Found;
  std::map<unsigned, uint64_t> SectionEnd;  // by section number, relative to the section
  while (std::getline(In, Line)) {
    std::istringstream Words(Line);
    std::vector<std::string> W;
    for (std::string Word; Words >> Word;) W.push_back(Word);
    if (Line.find("Preferred load address is") != std::string::npos && !W.empty()) {
      PreferredBase = std::stoull(W.back(), nullptr, 16);
      HaveBase = true;
      continue;
    }
    if (W.size() < 3 || W[0].size() != 13 || W[0][4] != ':') continue;
    if (W[1].size() == 9 && W[1].back() == 'H') {  // a section line: start, length
      unsigned Section = std::stoul(W[0].substr(0, 4), nullptr, 16);
      uint64_t End = std::stoull(W[0].substr(5), nullptr, 16) + std::stoull(W[1].substr(0, 8), nullptr, 16);
      SectionEnd[Section] = std::max(SectionEnd[Section], End);
      continue;
    }
    if (W.size() < 4 || !HaveBase) continue;
    uint64_t Address = 0;
    try {
      Address = std::stoull(W[2], nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (Address < PreferredBase) continue;
    Addresses[Address] = true;
    if (!Found && NamesSymbol(W[1], Name)) {
      Found = Address;
      // The room ends no later than the end of its section.
      unsigned Section = std::stoul(W[0].substr(0, 4), nullptr, 16);
      uint64_t Offset = std::stoull(W[0].substr(5), nullptr, 16);
      if (SectionEnd.count(Section)) Addresses[Address + (SectionEnd[Section] - Offset)] = true;
    }
  }
  if (!Found) return std::nullopt;
  auto Next = Addresses.upper_bound(*Found);
  uint64_t Room = Next != Addresses.end() ? Next->first - *Found : 0;
  return MapSymbol{uint32_t(*Found - PreferredBase), uint32_t(Room)};
}

}  // namespace sim
