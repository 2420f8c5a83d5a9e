/*
 * Converts an EFI_GUID to text and back, with each numeric field written most significant digit
 * first and Data4 byte by byte. Parsing also takes lower-case digits, and it fills the caller's
 * GUID only after the whole text has passed, so a failure leaves it unchanged.
 */
#include "sim/profile/guid_text.h"

#include <cstdio>

namespace sim {

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

bool IsDash(size_t I) { return I == 8 || I == 13 || I == 18 || I == 23; }

}  // namespace

std::string GuidToString(const EFI_GUID& G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

bool ParseGuid(const std::string& Text, EFI_GUID& Guid) {
  std::string T = Text;
  // 38 is the 36 characters plus both braces; a single brace fails the length test below.
  if (T.size() == 38 && T.front() == '{' && T.back() == '}') T = T.substr(1, 36);
  if (T.size() != 36) return false;
  uint8_t Bytes[16];
  unsigned N = 0;
  for (size_t I = 0; I < T.size(); ++I) {
    if (IsDash(I)) {
      if (T[I] != '-') return false;
      continue;
    }
    int Digit = HexDigit(T[I]);
    if (Digit < 0) return false;
    // The first digit of a pair assigns the byte, the second shifts it up: "A7" gives 0x0A, then
    // 0xA7.
    Bytes[N / 2] = uint8_t(N % 2 ? Bytes[N / 2] << 4 | Digit : Digit);
    ++N;
  }
  Guid.Data1 = uint32_t(Bytes[0]) << 24 | Bytes[1] << 16 | Bytes[2] << 8 | Bytes[3];
  Guid.Data2 = uint16_t(Bytes[4] << 8 | Bytes[5]);
  Guid.Data3 = uint16_t(Bytes[6] << 8 | Bytes[7]);
  for (int I = 0; I < 8; ++I) Guid.Data4[I] = Bytes[8 + I];
  return true;
}

}  // namespace sim
