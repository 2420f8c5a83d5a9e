// The "acpi" section: the platform's ACPI tables after the boot (installed ones
// with the image that installed them), the _PSS the OS will read from the
// installed Cpu0Ist, the addresses CpuSsdt carries, and the ratio list
// PStateInfoProtocol hands out.
#include <algorithm>
#include <cstdio>

#include "interfaces/coretune/pstate_info.h"
#include "interfaces/uefi/acpi_table.h"
#include "sim/platform/acpi.h"
#include "tools/fwsim/report.h"
#include "tools/fwsim/run_files.h"

namespace fwsim {

namespace {

using Bytes = std::vector<uint8_t>;

// Lets the table listing check that a table is long enough before it reads the checksum byte.
constexpr size_t kChecksumOffset = offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum);

// Low byte first: 78 56 34 12 reads as 0x12345678. The top byte is widened before its shift, since
// a value of 0x80 or more would not fit a signed int. There is no bounds check, so callers make
// sure that P + 4 lies within the table.
uint32_t Get32(const Bytes& T, size_t P) { return T[P] | T[P + 1] << 8 | T[P + 2] << 16 | uint32_t(T[P + 3]) << 24; }

// A plain byte search, not an AML parse: it returns the first match, or npos. In the patterns
// passed in, the character after the \x escape must not be a hex digit, or the compiler would take
// it into the escape.
size_t Find(const Bytes& T, const std::string& Pattern) {
  Bytes P(Pattern.begin(), Pattern.end());
  auto It = std::search(T.begin(), T.end(), P.begin(), P.end());
  return It == T.end() ? std::string::npos : size_t(It - T.begin());
}

const sim::AcpiTable* CurrentSsdt(const sim::AcpiTables& A, const std::string& Id) {
  // A replaced table stays in the list, so it has to be skipped to reach the one in force.
  for (const sim::AcpiTable& T : A.Tables())
    if (!T.Replaced && T.Signature() == "SSDT" && T.OemTableId() == Id) return &T;
  return nullptr;
}

// The _PSS entries as the OS reads them: six DWord values per entry.
Json PssJson(const sim::AcpiTable* Cpu0Ist, std::string& Text) {
  Json Entries = Json::array();
  if (Cpu0Ist == nullptr) return Entries;
  const Bytes& T = Cpu0Ist->Bytes;
  size_t P = Find(T, "\x08_PSS");
  // The name takes P to P + 4, the package opcode and a two-byte length follow, and the entry
  // count sits at P + 8. This check makes that count readable.
  if (P == std::string::npos || P + 9 > T.size()) return Entries;
  std::string Line;
  // Ends at the stated count or at the last entry the table holds in full, whichever comes first.
  for (unsigned I = 0; I < T[P + 8] && P + 9 + 33 * (I + 1) <= T.size(); ++I) {
    // An entry is 33 bytes: three of package header, then six values of one prefix byte and four
    // data bytes. The 4 skips the header and the first prefix. With P = 100, entry 1 has E = 146,
    // its power at 151 and its status at 171 to 174, just inside the entry's end at 175.
    size_t E = P + 9 + 33 * I + 4;
    Json J = {{"CoreFrequency", Get32(T, E)},          {"Power", Get32(T, E + 5)},
              {"TransitionLatency", Get32(T, E + 10)}, {"BusMasterLatency", Get32(T, E + 15)},
              {"Control", sim::Hex(Get32(T, E + 20))}, {"Status", sim::Hex(Get32(T, E + 25))}};
    Line += std::string(Line.empty() ? "" : ", ") + std::to_string(Get32(T, E)) + " MHz/" +
            std::to_string(Get32(T, E + 5)) + " mW";
    Entries.push_back(J);
  }
  // Reached only when the name was found, so "none" means an object without readable entries; a
  // missing table or name adds no line.
  Text += "  _PSS (" + std::to_string(Entries.size()) + "): " + (Line.empty() ? "none" : Line) + "\n";
  return Entries;
}

// The "SSDT" package entries and the PNVS region as the installed CpuSsdt carries them.
Json CpuSsdtJson(const sim::AcpiTable* CpuSsdt, std::string& Text) {
  Json J = Json::object();
  if (CpuSsdt == nullptr) return J;
  const Bytes& T = CpuSsdt->Bytes;
  // Labels are given by position and not read from the table, so this order must match the
  // package's.
  static const char* const Names[] = {"Cpu0Ist", "ApIst", "Cpu0Cst", "ApCst"};
  size_t P = Find(T, "\x08SSDT");
  // Each entry takes 20 bytes, with its address at P + 20 and its length at P + 25 for the first.
  // The fourth length starts at P + 85 and ends at P + 89, hence the bound.
  if (P != std::string::npos && P + 89 <= T.size()) {
    Json Package = Json::array();
    for (unsigned E = 0; E < 4; ++E)
      Package.push_back({{"table", Names[E]},
                         {"address", sim::Hex(Get32(T, P + 20 + 20 * E))},
                         {"length", Get32(T, P + 25 + 20 * E)}});
    J["ssdt_package"] = Package;
  }
  size_t R = Find(T, "\x80PNVS");
  // After the opcode and name come the space byte and a prefix, the address at R + 7, another
  // prefix, and a 16-bit length at R + 12. Length bytes 34 01 give 0x134, or 308.
  if (R != std::string::npos && R + 14 <= T.size()) {
    J["pnvs"] = {{"address", sim::Hex(Get32(T, R + 7))}, {"length", T[R + 12] | T[R + 13] << 8}};
    Text += "  PNVS at " + J["pnvs"]["address"].get<std::string>() + ", " +
            std::to_string(J["pnvs"]["length"].get<int>()) + " bytes\n";
  }
  return J;
}

// The FADT in force after the boot, field by field; a field the table is too
// short to hold is left out. Null when there is no current FADT.
Json FadtJson(const sim::AcpiTables& A) {
  const sim::AcpiTable* Fadt = nullptr;
  // The loop runs to the end, so the last FADT not replaced is the one reported.
  for (const sim::AcpiTable& T : A.Tables())
    if (!T.Replaced && T.Signature() == "FACP") Fadt = &T;
  if (Fadt == nullptr) return nullptr;
  const Bytes& T = Fadt->Bytes;
  using Header = EFI_ACPI_DESCRIPTION_HEADER;
  // Too short for the header fields read below, so only the signature, the size actually held and
  // the origin are given.
  if (T.size() < sizeof(Header)) return {{"Signature", "FACP"}, {"Length", T.size()}, {"origin", Fadt->Origin}};
  auto Text = [&](size_t P, size_t N) { return std::string(T.begin() + long(P), T.begin() + long(P + N)); };
  auto Value = [&](size_t P, size_t N) {
    uint64_t V = 0;
    // Runs from the highest byte down to build a little-endian value: 34 12 gives 0x12, then
    // 0x1234. N may be at most 8.
    for (size_t I = N; I-- > 0;) V = V << 8 | T[P + I];
    return V;
  };
  struct Field {
    const char* Name;
    size_t Offset, Size;
    bool Number;  // a count or latency rather than an address or register
  };
  // Offsets count from the start of the table, header included. The Number flag chooses a plain
  // JSON number over hex text.
  static const Field Fields[] = {
      {"Revision", offsetof(Header, Revision), 1, true},
      {"OemRevision", offsetof(Header, OemRevision), 4, false},
      {"CreatorRevision", offsetof(Header, CreatorRevision), 4, false},
      {"FIRMWARE_CTRL", 36, 4, false},   {"DSDT", 40, 4, false},           {"SCI_INT", 46, 2, true},
      {"SMI_CMD", 48, 4, false},         {"PM1a_EVT_BLK", 56, 4, false},   {"PM1b_EVT_BLK", 60, 4, false},
      {"PM1a_CNT_BLK", 64, 4, false},    {"PM1b_CNT_BLK", 68, 4, false},   {"PM2_CNT_BLK", 72, 4, false},
      {"PM_TMR_BLK", 76, 4, false},      {"GPE0_BLK", 80, 4, false},       {"PM1_EVT_LEN", 88, 1, true},
      {"PM1_CNT_LEN", 89, 1, true},      {"PM_TMR_LEN", 91, 1, true},      {"CST_CNT", 95, 1, false},
      {"P_LVL2_LAT", 96, 2, true},       {"P_LVL3_LAT", 98, 2, true},      {"Flags", 112, 4, false},
      {"X_FIRMWARE_CTRL", 132, 8, false}, {"X_DSDT", 140, 8, false},
  };
  Json J = {{"Signature", Text(offsetof(Header, Signature), 4)},
            {"Length", Fadt->Length()},
            {"Checksum", sim::Hex(T[offsetof(Header, Checksum)])},
            {"OemId", Text(offsetof(Header, OemId), 6)},
            {"OemTableId", Text(offsetof(Header, OemTableId), 8)},
            {"CreatorId", Text(offsetof(Header, CreatorId), 4)},
            {"origin", Fadt->Origin}};
  // A field must fit both the bytes held and the length the header states, as the two can differ.
  // In a 116-byte table Flags, at 112 to 115, just fits, while X_DSDT, which ends at 148, is left
  // out.
  for (const Field& F : Fields)
    if (F.Offset + F.Size <= T.size() && F.Offset + F.Size <= Fadt->Length())
      J[F.Name] = F.Number ? Json(Value(F.Offset, F.Size)) : Json(sim::Hex(Value(F.Offset, F.Size)));
  return J;
}

// The list PStateInfoProtocol hands out, asked for as another firmware
// component would; empty when no driver published the protocol.
Json RatioList(sim::Platform& P, std::string& Text) {
  const uint8_t* List = nullptr;
  if (auto* Info = static_cast<PStateInfoProtocol*>(P.Core().Find(PSTATE_INFO_PROTOCOL_GUID)))
    P.RunAs("platform", [&] {
      // Handed is copied to List only on success, so a failed call leaves List null and the result
      // is a count of 0 with no ratios.
      uint8_t* Handed = nullptr;
      if (!EFI_ERROR(Info->GetRatioList(&Handed))) List = Handed;
    });
  unsigned Count = List != nullptr ? List[0] : 0;
  Json Ratios = Json::array();
  // The first byte is the count and the ratios follow. The cap keeps a bad count from reading past
  // the list, though Count is still reported as found. Bytes 3, 24, 20, 16 print as "3: 24 20 16".
  for (unsigned I = 1; I <= Count && I <= PStateRatioListMaxRatios; ++I) Ratios.push_back(List[I]);
  std::string Line;
  for (auto& R : Ratios) Line += " " + std::to_string(R.get<int>());
  Text += "  PStateRatioList: " + std::to_string(Count) + (Line.empty() ? "" : ":" + Line) + "\n";
  return {{"Count", Count}, {"Ratios", Ratios}};
}

}  // namespace

void FillAcpiReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  const sim::AcpiTables* A = Ctx.P.Find<sim::AcpiTables>();
  // Without the table component neither Boot nor Text is touched, so readers must allow for the
  // keys being absent.
  if (A == nullptr) return;
  Text += "  ACPI tables:\n";
  Json Tables = Json::array();
  for (const sim::AcpiTable& T : A->Tables()) {
    // Replaced tables are listed too, but with a null aml_file. A table too short to hold a
    // checksum byte shows 0 for it.
    Tables.push_back({{"signature", T.Signature()},
                      {"oem_table_id", T.OemTableId()},
                      {"length", T.Length()},
                      {"checksum_valid", T.ChecksumValid()},
                      {"origin", T.Origin},
                      {"replaced", T.Replaced},
                      {"checksum", sim::Hex(T.Bytes.size() > kChecksumOffset ? T.Bytes[kChecksumOffset] : 0)},
                      {"aml_file", T.Replaced ? Json(nullptr) : Json(AmlFileName(T, Ctx.Index))}});
    char Line[160];
    // The joined "installed by" string is a temporary that lives until this statement ends, so its
    // pointer stays valid for the call.
    std::snprintf(Line, sizeof Line, "    %s %-8s %5u bytes, checksum %s, %s%s\n", T.Signature().c_str(),
                  T.OemTableId().c_str(), T.Length(), T.ChecksumValid() ? "ok" : "BAD",
                  T.Origin == "platform" ? "platform" : ("installed by " + T.Origin).c_str(),
                  T.Replaced ? " (replaced)" : "");
    Text += Line;
  }
  Boot["acpi_tables"] = Tables;
  Boot["fadt"] = FadtJson(*A);
  // The helpers append to Text as they run, so the order of these calls is the order of the
  // printed lines: _PSS, PNVS, then the ratio list.
  Boot["pss"] = PssJson(CurrentSsdt(*A, "Cpu0Ist"), Text);
  Json Ssdt = CpuSsdtJson(CurrentSsdt(*A, "CpuSsdt"), Text);
  // Puts ssdt_package and pnvs directly into Boot; a part that was not found has no key there.
  for (auto It = Ssdt.begin(); It != Ssdt.end(); ++It) Boot[It.key()] = *It;
  Boot["PStateRatioList"] = RatioList(Ctx.P, Text);
}

}  // namespace fwsim
