// ssdtcheck: build-time check of the compiled processor SSDTs. Each table must
// be a well-formed SSDT whose OEM table ID is its file name, and the objects
// CoreTuneDxe patches must have exactly the byte shapes it writes into:
//   Cpu0Ist: one Scope(\_PR.CPU0) with a 2-byte PkgLength reaching the table's
//            end (shorter than 4096), one Name(_PSS) of 16 six-DWord entries
//            with PkgLength 531;
//   CpuSsdt: every Name(SSDT) a package of four (string, DWord, DWord) entries,
//            the first 0x80 "PNVS" the OperationRegion with DWord offset and
//            Word length.
//
//   ssdtcheck FILE.aml...
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Checker {
  std::string File;
  int Errors = 0;
  void Fail(const std::string& What) {
    std::cerr << File << ": " << What << "\n";
    ++Errors;
  }
};

uint32_t Get32(const Bytes& T, size_t P) { return T[P] | T[P + 1] << 8 | T[P + 2] << 16 | uint32_t(T[P + 3]) << 24; }

bool NameAt(const Bytes& T, size_t P, const char* Name) { return P + 4 <= T.size() && std::memcmp(&T[P], Name, 4) == 0; }

// Length of a 2-byte PkgLength at P, or -1 when the encoding is another size.
int PkgLength2(const Bytes& T, size_t P) {
  if (P + 2 > T.size() || (T[P] >> 6) != 1 || (T[P] & 0x30) != 0) return -1;
  return (T[P] & 0x0F) | T[P + 1] << 4;
}

void CheckCpu0Ist(Checker& C, const Bytes& T) {
  int Scopes = 0, Pss = 0;
  for (size_t P = 0; P < T.size(); ++P) {
    if (T[P] == 0x10 && NameAt(T, P + 5, "_PR_") && NameAt(T, P + 9, "CPU0")) {
      ++Scopes;
      int Length = PkgLength2(T, P + 1);
      if (T[P + 3] != 0x5C || T[P + 4] != 0x2E) C.Fail("Scope(\\_PR.CPU0) is not a rooted dual name");
      if (Length < 0) C.Fail("Scope(\\_PR.CPU0) PkgLength is not in the 2-byte form");
      else if (size_t(Length) != T.size() - (P + 1)) C.Fail("Scope(\\_PR.CPU0) does not reach the end of the table");
      if (T.size() - (P + 1) >= 4096) C.Fail("table from the scope's PkgLength on is 4096 bytes or more");
    }
    if (T[P] == 0x08 && NameAt(T, P + 1, "_PSS")) {
      ++Pss;
      if (P + 9 + 16 * 33 > T.size() || T[P + 5] != 0x12 || PkgLength2(T, P + 6) != 531 || T[P + 8] != 16) {
        C.Fail("_PSS is not a package of 16 entries with PkgLength 531");
        continue;
      }
      for (size_t E = 0; E < 16; ++E) {
        size_t Q = P + 9 + 33 * E;
        bool Ok = T[Q] == 0x12 && T[Q + 1] == 0x20 && T[Q + 2] == 0x06;
        for (size_t V = 0; V < 6; ++V) Ok = Ok && T[Q + 3 + 5 * V] == 0x0C;
        if (!Ok) C.Fail("_PSS entry " + std::to_string(E) + " is not six DWord constants");
      }
    }
  }
  if (Scopes != 1) C.Fail("expected one Scope(\\_PR.CPU0), found " + std::to_string(Scopes));
  if (Pss != 1) C.Fail("expected one Name(_PSS), found " + std::to_string(Pss));
}

void CheckCpuSsdt(Checker& C, const Bytes& T) {
  int Packages = 0;
  bool Region = false;
  for (size_t P = 0; P < T.size(); ++P) {
    if (T[P] == 0x08 && NameAt(T, P + 1, "SSDT")) {
      ++Packages;
      if (P + 9 + 4 * 20 > T.size() || T[P + 5] != 0x12 || PkgLength2(T, P + 6) < 0 || T[P + 8] != 0x0C) {
        C.Fail("Name(SSDT) is not a package of 12 elements with a 2-byte PkgLength");
        continue;
      }
      for (size_t E = 0; E < 4; ++E) {
        size_t Q = P + 9 + 20 * E;
        if (T[Q] != 0x0D || T[Q + 9] != 0x00 || T[Q + 10] != 0x0C || T[Q + 15] != 0x0C)
          C.Fail("SSDT entry " + std::to_string(E) + " is not an 8-character string and two DWords");
      }
    }
    if (!Region && T[P] == 0x80 && NameAt(T, P + 1, "PNVS")) {
      Region = true;
      if (P == 0 || T[P - 1] != 0x5B || P + 14 > T.size() || T[P + 6] != 0x0C || T[P + 11] != 0x0B)
        C.Fail("the first 0x80 \"PNVS\" is not OperationRegion(PNVS) with a DWord offset and a Word length");
    }
  }
  if (Packages == 0) C.Fail("no Name(SSDT) package");
  if (!Region) C.Fail("no OperationRegion(PNVS)");
}

}  // namespace

int main(int Argc, char** Argv) {
  int Errors = 0;
  for (int I = 1; I < Argc; ++I) {
    Checker C{Argv[I]};
    std::ifstream In(Argv[I], std::ios::binary);
    Bytes T((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::string Id = std::filesystem::path(Argv[I]).stem().string();
    if (T.size() < 36) {
      C.Fail("shorter than an ACPI table header");
    } else {
      uint8_t Sum = 0;
      for (uint8_t B : T) Sum = uint8_t(Sum + B);
      char OemTableId[9] = {};
      std::memcpy(OemTableId, &T[16], 8);
      if (!NameAt(T, 0, "SSDT")) C.Fail("signature is not SSDT");
      if (Get32(T, 4) != T.size()) C.Fail("Length does not match the file size");
      if (Sum != 0) C.Fail("checksum does not sum to zero");
      if (Id.size() > 8 || Id != OemTableId) C.Fail("OEM table ID \"" + std::string(OemTableId) + "\" is not the file name");
      if (Id == "Cpu0Ist") CheckCpu0Ist(C, T);
      if (Id == "CpuSsdt") CheckCpuSsdt(C, T);
    }
    Errors += C.Errors;
  }
  return Errors == 0 ? 0 : 1;
}
