/*
 * Turns the bytes of an NVS area into text, one line per named field, by reading the Field list
 * that an AML table declares over a region. NvsInitFile scans for the list's opcode bytes and uses
 * PkgLength and NameString to reject chance matches. It then walks the entries with a running bit
 * offset, while ScopeOf supplies the path prefix and Bits the value. The parsing helpers take the
 * position by reference and move it past what they read, so their call order follows the byte
 * layout.
 */
#include "tools/fwsim/nvs_init_file.h"

#include <cctype>
#include <cstdio>

namespace fwsim {

namespace {

constexpr size_t kHeaderSize = 36;  // the ACPI table header before the AML
constexpr uint8_t kScopeOp = 0x10;
constexpr uint8_t kExtOpPrefix = 0x5B, kFieldOp = 0x81;
constexpr uint8_t kReservedField = 0x00, kAccessField = 0x01, kExtendedAccessField = 0x03;

// A package length at At: its value, and At moved past it; false when cut short.
bool PkgLength(const std::vector<uint8_t>& T, size_t& At, uint64_t& Length) {
  if (At >= T.size()) return false;
  uint8_t Lead = T[At];
  unsigned Follow = Lead >> 6;
  if (At + 1 + Follow > T.size()) return false;
  // With no follow bytes the low six bits are the length; otherwise the low four bits come first
  // and each later byte adds eight above them. 0x45 0x12 gives 0x5 | 0x12 << 4 = 0x125.
  Length = Follow == 0 ? Lead & 0x3F : Lead & 0x0F;
  for (unsigned I = 0; I < Follow; ++I) Length |= uint64_t(T[At + 1 + I]) << (4 + 8 * I);
  At += 1 + Follow;
  return true;
}

bool IsNameSeg(const std::vector<uint8_t>& T, size_t At) {
  if (At + 4 > T.size() || !(std::isupper(T[At]) || T[At] == '_')) return false;
  for (size_t I = 1; I < 4; ++I)
    if (!(std::isupper(T[At + I]) || std::isdigit(T[At + I]) || T[At + I] == '_')) return false;
  return true;
}

// A name string of root and NameSegs (no parent prefixes) at At, as "\A.B" or
// "A.B"; false when it is not one.
bool NameString(const std::vector<uint8_t>& T, size_t& At, std::string& Name) {
  Name.clear();
  if (At < T.size() && T[At] == '\\') {
    Name.push_back('\\');
    ++At;
  }
  unsigned Segs = 1;
  // 0x2E announces two segments, 0x2F a count byte and that many, and 0x00 an empty name, accepted
  // only after a root backslash.
  if (At < T.size() && T[At] == 0x2E) Segs = 2, ++At;
  else if (At + 1 < T.size() && T[At] == 0x2F) Segs = T[At + 1], At += 2;
  else if (At < T.size() && T[At] == 0x00) return ++At, !Name.empty();
  for (unsigned S = 0; S < Segs; ++S) {
    if (!IsNameSeg(T, At)) return false;
    size_t Length = 4;
    while (Length > 1 && T[At + Length - 1] == '_') --Length;  // "_PR_" is "_PR"
    if (S > 0 && Name != "\\") Name.push_back('.');
    Name.append(reinterpret_cast<const char*>(&T[At]), Length);
    At += 4;
  }
  return true;
}

// The scope that encloses offset Where: the innermost Scope() whose package spans it.
std::string ScopeOf(const std::vector<uint8_t>& T, size_t Where) {
  std::string Best = "\\";
  size_t BestStart = 0;
  for (size_t At = kHeaderSize; At < Where; ++At) {
    if (T[At] != kScopeOp) continue;
    size_t P = At + 1;
    uint64_t Length;
    std::string Name;
    if (!PkgLength(T, P, Length) || !NameString(T, P, Name)) continue;
    // The length counts from its own first byte, hence At + 1 + Length as the end. Later starts
    // replace earlier ones, which leaves the innermost scope.
    if (At + 1 + Length > Where && At >= BestStart && Name[0] == '\\') Best = Name, BestStart = At;
  }
  return Best;
}

uint64_t Bits(const std::vector<uint8_t>& Area, uint64_t Offset, uint64_t Width) {
  uint64_t V = 0;
  // Low bit first, across byte borders: bytes 0x34 0x12 with Offset 4 and Width 8 give 0x23. The
  // caller must keep Width within 64 and the range inside Area.
  for (uint64_t I = 0; I < Width; ++I) {
    uint64_t B = Offset + I;
    V |= uint64_t((Area[B / 8] >> (B % 8)) & 1) << I;
  }
  return V;
}

}  // namespace

std::string NvsInitFile(const std::vector<uint8_t>& T, const std::string& Region, const std::vector<uint8_t>& Area) {
  for (size_t At = kHeaderSize; At + 2 < T.size(); ++At) {
    if (T[At] != kExtOpPrefix || T[At + 1] != kFieldOp) continue;
    size_t P = At + 2;
    uint64_t Length;
    std::string Name;
    if (!PkgLength(T, P, Length) || !NameString(T, P, Name) || Name != Region || P >= T.size()) continue;
    size_t End = std::min<size_t>(T.size(), At + 2 + Length);
    std::string Scope = ScopeOf(T, At), Text;
    uint64_t Offset = 0;  // in bits
    // The first step skips the flags byte between the region name and the entries.
    for (++P; P < End;) {
      uint64_t Width;
      if (T[P] == kReservedField) {
        if (!PkgLength(T, ++P, Width)) break;
        Offset += Width;
      } else if (T[P] == kAccessField) {
        P += 3;
      } else if (T[P] == kExtendedAccessField) {
        P += 4;
      } else if (IsNameSeg(T, P)) {
        std::string Field(T.begin() + long(P), T.begin() + long(P + 4));
        P += 4;
        if (!PkgLength(T, P, Width)) break;
        if (Width <= 64 && (Offset + Width + 7) / 8 <= Area.size()) {
          char Line[96];
          std::snprintf(Line, sizeof Line, "%s%s%s 0x%llX\n", Scope.c_str(), Scope == "\\" ? "" : ".", Field.c_str(),
                        static_cast<unsigned long long>(Bits(Area, Offset, Width)));
          Text += Line;
        }
        // Fields left out of the text still advance the offset, or every later field would be read
        // from the wrong bits.
        Offset += Width;
      } else {
        break;  // a connection field: not in an NVS area
      }
    }
    return Text;
  }
  return "";
}

}  // namespace fwsim
