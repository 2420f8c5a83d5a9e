// Compares two reports field by field. Lists whose items have a name are
// matched by it (drivers, protocols, variables, ACPI tables, P-states), so an
// insertion shows as one difference rather than a shifted tail; the PmNvsArea
// bytes are compared field by field under the record's own names. Each change
// is said once: alike on several processors or list items, one line names them
// all, and an MSR write whose change is that of the MSR's end value is not repeated.
#include "tools/fwsim/report_diff.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "interfaces/coretune/pm_nvs_area.h"

namespace fwsim {

namespace {

// Compares two JSON reports and prints one line per difference. DiffMain loads both through
// ReadReport, which checks their shape, and DiffReports pairs the boots by position and hands each
// pair to a Differ. There Value is the centre of the recursion: it drops equal parts, sends
// objects and lists on to their own walkers and turns what is left into a line in Lines.
// Processors and the coretune section take their own route first, to fold or split up changes
// before the general walk sees them. DiffReports indexes "board" and "boots" unchecked, so its
// inputs must have passed NotAReport.
std::string Brief(const Json& V) {
  if (V.is_string()) return V.get<std::string>();
  std::string S = V.dump();
  // 117 characters and the dots make 120 at most. Strings have returned above and are never cut.
  return S.size() > 120 ? S.substr(0, 117) + "..." : S;
}

// Offset and Size count bytes of the struct; the hex dump has two characters for each.
struct NvsField {
  std::string Name;
  size_t Offset, Size;
};

#define FWSIM_NVS_FIELD(F) \
  NvsField { #F, offsetof(PmNvsArea, F), sizeof(PmNvsArea::F) }
// The index is pasted into the name as text, so it must be a plain literal: 0 and TarRatio give
// "CtdpLevel[0].TarRatio".
#define FWSIM_NVS_LEVEL(I, F) \
  NvsField { "CtdpLevel[" #I "]." #F, offsetof(PmNvsArea, CtdpLevel[I].F), sizeof(PmNvsCtdpLevel::F) }

// CoreTune compares the area through this list alone, so a member added to PmNvsArea needs an
// entry here or its changes go unreported.
const std::vector<NvsField>& NvsFields() {
  static const std::vector<NvsField> Fields = {
      FWSIM_NVS_FIELD(Revision),        FWSIM_NVS_FIELD(PmFeatureFlags),     FWSIM_NVS_FIELD(Reserved1),
      FWSIM_NVS_FIELD(TempTargetPlus5), FWSIM_NVS_FIELD(TempTargetPlus8),    FWSIM_NVS_FIELD(TempTargetMinusOffset),
      FWSIM_NVS_FIELD(CpuSignature),    FWSIM_NVS_FIELD(PStateLimitIndex),   FWSIM_NVS_FIELD(CtdpCustom),
      FWSIM_NVS_FIELD(CtdpLevelCount),  FWSIM_NVS_FIELD(CtdpBootLevel),      FWSIM_NVS_LEVEL(0, PowerLimit1),
      FWSIM_NVS_LEVEL(0, PowerLimit2),  FWSIM_NVS_LEVEL(0, PowerLimit1Time), FWSIM_NVS_LEVEL(0, CtdpControl),
      FWSIM_NVS_LEVEL(0, TarRatio),     FWSIM_NVS_LEVEL(0, PStateIndex),     FWSIM_NVS_LEVEL(1, PowerLimit1),
      FWSIM_NVS_LEVEL(1, PowerLimit2),  FWSIM_NVS_LEVEL(1, PowerLimit1Time), FWSIM_NVS_LEVEL(1, CtdpControl),
      FWSIM_NVS_LEVEL(1, TarRatio),     FWSIM_NVS_LEVEL(1, PStateIndex),     FWSIM_NVS_LEVEL(2, PowerLimit1),
      FWSIM_NVS_LEVEL(2, PowerLimit2),  FWSIM_NVS_LEVEL(2, PowerLimit1Time), FWSIM_NVS_LEVEL(2, CtdpControl),
      FWSIM_NVS_LEVEL(2, TarRatio),     FWSIM_NVS_LEVEL(2, PStateIndex),     FWSIM_NVS_FIELD(C3MwaitHint),
      FWSIM_NVS_FIELD(C6MwaitHint),     FWSIM_NVS_FIELD(C7MwaitHint),        FWSIM_NVS_FIELD(DeepCMwaitHint),
      FWSIM_NVS_FIELD(C3Latency),       FWSIM_NVS_FIELD(C6Latency),          FWSIM_NVS_FIELD(C7Latency),
      FWSIM_NVS_FIELD(DeepCLatency),    FWSIM_NVS_FIELD(DeepCIoAddress),     FWSIM_NVS_FIELD(DeepCPower),
      FWSIM_NVS_FIELD(ZentrillFlags),   FWSIM_NVS_FIELD(Reserved2),          FWSIM_NVS_FIELD(FixedValue1),
      FWSIM_NVS_FIELD(FixedValue2),     FWSIM_NVS_FIELD(FixedValue3),        FWSIM_NVS_FIELD(FixedValue4),
      FWSIM_NVS_FIELD(Reserved3),
  };
  return Fields;
}

#undef FWSIM_NVS_FIELD
#undef FWSIM_NVS_LEVEL

// A field of the hex dump: a little-endian number, or the bytes for longer fields.
std::string NvsFieldValue(const std::string& Hex, const NvsField& F) {
  // Offset 4 and size 2 need 12 characters. A shorter dump is reported as such, as substr would
  // throw for a start past the end.
  if (Hex.size() < 2 * (F.Offset + F.Size)) return "(missing)";
  // More than 8 bytes do not fit the 64-bit number below, so these stay in memory order.
  if (F.Size > 8) return Hex.substr(2 * F.Offset, 2 * F.Size);
  uint64_t V = 0;
  // Runs from the last byte to the first, as the highest byte is stored last: "3412" gives 0x12,
  // then 0x1234.
  for (size_t I = F.Size; I-- > 0;) V = V << 8 | std::stoull(Hex.substr(2 * (F.Offset + I), 2), nullptr, 16);
  return sim::Hex(V);
}

// "0", "0-7", "0, 2, 5": the indices, runs of consecutive ones joined.
std::string Indices(const std::vector<size_t>& List) {
  // Expects the list in ascending order, which the callers get by adding indices as their loops
  // count up.
  std::string S;
  for (size_t I = 0; I < List.size();) {
    size_t J = I;
    while (J + 1 < List.size() && List[J + 1] == List[J] + 1) ++J;
    // A run of one prints only its start: 0, 1, 2, 5 becomes "0-2, 5".
    S += (S.empty() ? "" : ", ") + std::to_string(List[I]) + (J > I ? "-" + std::to_string(List[J]) : "");
    I = J + 1;
  }
  return S;
}

// Changes that read the same on several items, said once with the items' numbers.
class Folded {
 public:
  void Add(const std::string& What, size_t Index) {
    // A linear search over a vector keeps the changes in the order they were first seen, where a
    // map would sort them by text.
    auto It = std::find_if(Items.begin(), Items.end(), [&](const auto& E) { return E.first == What; });
    // Inserting can move the whole vector, so the iterator is taken anew from insert.
    if (It == Items.end()) It = Items.insert(Items.end(), {What, {}});
    It->second.push_back(Index);
  }
  std::vector<std::pair<std::string, std::vector<size_t>>> Items;
};

class Differ {
 public:
  std::vector<std::string> Lines;

  void Value(const std::string& Path, const Json& A, const Json& B) {
    // Equal subtrees end here, which lets the walkers call Value on every pair without testing
    // first.
    if (A == B) return;
    if (A.is_object() && B.is_object()) return Object(Path, A, B);
    if (A.is_array() && B.is_array()) return List(Path, A, B);
    // Reached by scalars and by values of different kinds, such as a list against null.
    Add(Path, Brief(A) + " -> " + Brief(B));
  }

  void Boot(const std::string& Name, const Json& A, const Json& B) {
    if (!A.is_object() || !B.is_object()) return Value(Name, A, B);
    for (auto It = A.begin(); It != A.end(); ++It) {
      const std::string& K = It.key();
      if (!B.contains(K)) {
        // A section missing on one side is only named; Object below would print its value as well.
        Add(Name + ": " + K, "only in the first report");
        continue;
      }
      if (K == "cpus")
        Cpus(Name, *It, B[K]);
      else if (K == "coretune")
        CoreTune(Name + ": coretune", *It, B[K]);
      else
        Value(Name + ": " + K, *It, B[K]);
    }
    for (auto It = B.begin(); It != B.end(); ++It)
      if (!A.contains(It.key())) Add(Name + ": " + It.key(), "only in the second report");
  }

 private:
  void Add(const std::string& Path, const std::string& What) { Lines.push_back(Path + ": " + What); }

  void Object(const std::string& Path, const Json& A, const Json& B) {
    for (auto It = A.begin(); It != A.end(); ++It) {
      std::string Sub = Path + "." + It.key();
      if (!B.contains(It.key()))
        Add(Sub, Brief(*It) + " -> (absent)");
      else
        Value(Sub, *It, B[It.key()]);
    }
    for (auto It = B.begin(); It != B.end(); ++It)
      if (!A.contains(It.key())) Add(Path + "." + It.key(), "(absent) -> " + Brief(*It));
  }

  // The name an item of a list goes by, or empty to compare by position.
  static std::string ItemName(const std::string& Path, const Json& Item) {
    // One nameless item is enough to make List compare the whole list by position.
    if (!Item.is_object()) return "";
    // A missing key reads as empty text, so the names below can be built without checking each
    // field.
    auto Text = [&](const char* Key) { return Item.contains(Key) ? Brief(Item[Key]) : std::string(); };
    if (Path.size() >= 8 && Path.compare(Path.size() - 8, 8, ".drivers") == 0) return Text("name");
    if (Path.find("protocols") != std::string::npos && Item.contains("guid"))
      return Text("name").empty() ? Text("guid") + " (" + Text("driver") + ")" : Text("name");
    // The GUID belongs to the name, since UEFI variables of the same name can exist under
    // different GUIDs.
    if (Path.find("variables") != std::string::npos && Item.contains("name")) return Text("name") + " " + Text("guid");
    // Several tables can share a signature, as SSDTs do, so the OEM table ID is added when there
    // is one.
    if (Path.find("acpi_tables") != std::string::npos)
      return Text("signature") + (Text("oem_table_id").empty() ? "" : " " + Text("oem_table_id"));
    if (Path.find("PStateTable.Entries") != std::string::npos) return "P-state " + Text("Index");
    return "";
  }

  void List(const std::string& Path, const Json& A, const Json& B) {
    bool Named = !A.empty() || !B.empty();
    // Both lists have to be named throughout, or items of one could not be looked up in the other.
    for (const Json& I : A) Named = Named && !ItemName(Path, I).empty();
    for (const Json& I : B) Named = Named && !ItemName(Path, I).empty();
    if (!Named) {
      // Scalars that changed alike are one line: "X[0-7]: true -> false".
      Folded Scalars;
      // Equal items also take the else branch, where Value returns at once. Objects and lists go
      // there to be walked field by field.
      for (size_t I = 0; I < A.size() && I < B.size(); ++I)
        if (A[I] != B[I] && !A[I].is_structured() && !B[I].is_structured())
          Scalars.Add(Brief(A[I]) + " -> " + Brief(B[I]), I);
        else
          Value(Path + "[" + std::to_string(I) + "]", A[I], B[I]);
      for (auto& [What, At] : Scalars.Items) Add(Path + "[" + Indices(At) + "]", What);
      // At most one of these two tail loops runs, depending on which list is longer.
      for (size_t I = B.size(); I < A.size(); ++I)
        Add(Path + "[" + std::to_string(I) + "]", Brief(A[I]) + " -> (absent)");
      for (size_t I = A.size(); I < B.size(); ++I)
        Add(Path + "[" + std::to_string(I) + "]", "(absent) -> " + Brief(B[I]));
      return;
    }
    // Items of the same name pair up in order (a second SSDT "X" with the second).
    std::map<std::string, std::vector<const Json*>> InB;
    // Holds pointers into B, which stays unchanged while they are in use.
    for (const Json& I : B) InB[ItemName(Path, I)].push_back(&I);
    std::map<std::string, size_t> Used;
    for (const Json& I : A) {
      std::string N = ItemName(Path, I);
      // K counts the earlier items of A with this name, so the second one has K 1, is shown as
      // "#2" and meets B's second.
      size_t K = Used[N]++;
      std::string Sub = Path + "[" + N + (K ? " #" + std::to_string(K + 1) : "") + "]";
      if (K < InB[N].size())
        Value(Sub, I, *InB[N][K]);
      else
        Add(Sub, "only in the first report");
    }
    // Used now holds how many items of each name A had. With one in A and three in B, B's "#2" and
    // "#3" are reported.
    for (auto& [N, Items] : InB)
      for (size_t K = Used[N]; K < Items.size(); ++K)
        Add(Path + "[" + N + (K ? " #" + std::to_string(K + 1) : "") + "]", "only in the second report");
  }

  // Each MSR's end value once for all the processors it changed alike on; a
  // write in the log is not repeated when it is the change of the MSR's end value.
  void Cpus(const std::string& Name, const Json& A, const Json& B) {
    if (!A.is_array() || !B.is_array()) return Value(Name + ": cpus", A, B);
    // Processors beyond the shorter list show up in this count only, as the loop below stops at
    // the shorter one.
    if (A.size() != B.size())
      Add(Name + ": cpus", std::to_string(A.size()) + " -> " + std::to_string(B.size()) + " logical processors");
    Folded Msrs;
    // Held back so that the folded MSR lines, complete only after the last processor, can come
    // first.
    std::vector<std::string> Rest;
    for (size_t T = 0; T < A.size() && T < B.size(); ++T) {
      // The temporary in the other branch makes this a copy, which the reference keeps alive for
      // the rest of the loop body.
      const Json& Ma = A[T].contains("msrs") ? A[T]["msrs"] : Json::object();
      const Json& Mb = B[T].contains("msrs") ? B[T]["msrs"] : Json::object();
      for (auto It = Ma.begin(); It != Ma.end(); ++It)
        if (!Mb.contains(It.key()))
          Msrs.Add(It.key() + ": " + Brief(*It) + " -> (not written)", T);
        else if (*It != Mb[It.key()])
          Msrs.Add(It.key() + ": " + Brief(*It) + " -> " + Brief(Mb[It.key()]), T);
      for (auto It = Mb.begin(); It != Mb.end(); ++It)
        if (!Ma.contains(It.key())) Msrs.Add(It.key() + ": (not written) -> " + Brief(*It), T);
      // Copies, because the inputs are const and the MSRs handled above must not be compared a
      // second time.
      Json RestA = A[T], RestB = B[T];
      RestA.erase("msrs"), RestB.erase("msrs");
      if (RestA.contains("msr_writes") && RestB.contains("msr_writes") && RestA["msr_writes"].is_array() &&
          RestB["msr_writes"].is_array()) {
        Json& Wa = RestA["msr_writes"];
        Json& Wb = RestB["msr_writes"];
        for (size_t I = 0; I < Wa.size() && I < Wb.size(); ++I) {
          const Json &X = Wa[I], &Y = Wb[I];
          if (!X.is_object() || !Y.is_object() || X == Y || X.value("index", "") != Y.value("index", "")) continue;
          const std::string Msr = X.value("index", "");
          // Say MSR 0x610 is written as 0x10 in A and 0x20 in B, and these are also its end
          // values: the entry in B is overwritten with A's, so the pair compares equal. A write
          // whose value was replaced later in the boot does not match the end value and stays a
          // difference.
          if (Ma.value(Msr, Json()) == X.value("value", Json()) && Mb.value(Msr, Json()) == Y.value("value", Json()))
            Wb[I] = X;  // the same change as the end value's, said there
        }
      }
      // A Differ of its own collects this processor's lines, so they can go to Rest and not
      // straight into Lines.
      Differ Sub;
      Sub.Value(Name + ": cpu " + std::to_string(T), RestA, RestB);
      Rest.insert(Rest.end(), Sub.Lines.begin(), Sub.Lines.end());
    }
    for (auto& [What, Threads] : Msrs.Items)
      Lines.push_back(Name + ": " + (Threads.size() == 1 ? "cpu " : "cpus ") + Indices(Threads) + " MSR " + What);
    Lines.insert(Lines.end(), Rest.begin(), Rest.end());
  }

  void CoreTune(const std::string& Path, const Json& A, const Json& B) {
    if (!A.is_object() || !B.is_object()) return Value(Path, A, B);
    Json RestA = A, RestB = B;
    // If either side lacks the dump or holds something other than a string, it stays in the copies
    // and the general walk reports it.
    if (A.contains("PmNvsArea") && B.contains("PmNvsArea") && A["PmNvsArea"].is_string() &&
        B["PmNvsArea"].is_string()) {
      const std::string Ha = A["PmNvsArea"].get<std::string>(), Hb = B["PmNvsArea"].get<std::string>();
      if (Ha != Hb)
        for (const NvsField& F : NvsFields()) {
          std::string Va = NvsFieldValue(Ha, F), Vb = NvsFieldValue(Hb, F);
          if (Va != Vb) Add(Path + ".PmNvsArea." + F.Name, Va + " -> " + Vb);
        }
      // Removed even when the dumps differ, since the fields have been reported one by one and the
      // long strings would repeat them.
      RestA.erase("PmNvsArea"), RestB.erase("PmNvsArea");
    }
    Value(Path, RestA, RestB);
  }
};

// Error is set only on failure and begins with the path, so the user sees which of the two files
// is meant.
bool ReadReport(const char* Path, Json& Report, std::string& Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Error = std::string(Path) + ": cannot be read";
    return false;
  }
  std::stringstream Text;
  Text << In.rdbuf();
  // The false turns parse exceptions off; bad input gives a discarded value, tested next.
  Report = Json::parse(Text.str(), nullptr, false);
  if (Report.is_discarded()) {
    Error = std::string(Path) + ": not an fwsim report (not valid JSON)";
    return false;
  }
  // Valid JSON is not enough: DiffReports reads "board" and "boots" without looking for them
  // first.
  std::string Why = NotAReport(Report);
  if (!Why.empty()) {
    Error = std::string(Path) + ": not an fwsim report (" + Why + ")";
    return false;
  }
  return true;
}

}  // namespace

std::string NotAReport(const Json& Report) {
  if (!Report.is_object()) return "not a JSON object";
  // The presence test has to come first, as indexing a const object with a missing key is
  // undefined in this JSON library.
  if (!Report.contains("board") || !Report["board"].is_string()) return "no \"board\" name";
  if (!Report.contains("boots") || !Report["boots"].is_array()) return "no \"boots\" list";
  for (const Json& B : Report["boots"])
    if (!B.is_object() || !B.contains("drivers") || !B.contains("faults"))
      return "a boot without \"drivers\" and \"faults\"";
  return "";
}

std::vector<std::string> DiffReports(const Json& A, const Json& B) {
  Differ D;
  if (A["board"] != B["board"]) D.Lines.push_back("board: " + Brief(A["board"]) + " -> " + Brief(B["board"]));
  const Json& Ba = A["boots"];
  const Json& Bb = B["boots"];
  if (Ba.size() != Bb.size())
    D.Lines.push_back("boots: " + std::to_string(Ba.size()) + " -> " + std::to_string(Bb.size()));
  // Boots pair by position and are numbered from 1. Extra ones appear only in the count line
  // above.
  for (size_t I = 0; I < Ba.size() && I < Bb.size(); ++I) D.Boot("boot " + std::to_string(I + 1), Ba[I], Bb[I]);
  // Board and boots are done already. A top-level key that B lacks is compared with null, so it
  // prints as "-> null".
  for (auto It = A.begin(); It != A.end(); ++It)
    if (It.key() != "board" && It.key() != "boots") D.Value(It.key(), *It, B.contains(It.key()) ? B[It.key()] : Json());
  return D.Lines;
}

int DiffMain(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr) {
  // argv[0] is the command word here, which leaves the two paths at 1 and 2.
  if (argc != 3) {
    std::fprintf(Stderr, "fwsim diff: expected two reports (fwsim diff A.json B.json)\n");
    return 2;
  }
  Json A, B;
  std::string Error;
  // Stops at the first file that fails, so Error speaks of that one and the second is not opened.
  if (!ReadReport(argv[1], A, Error) || !ReadReport(argv[2], B, Error)) {
    std::fprintf(Stderr, "fwsim diff: %s\n", Error.c_str());
    return 2;
  }
  std::vector<std::string> Lines = DiffReports(A, B);
  for (const std::string& L : Lines) std::fprintf(Stdout, "%s\n", L.c_str());
  if (Lines.empty()) std::fprintf(Stdout, "no differences\n");
  return Lines.empty() ? 0 : 1;
}

}  // namespace fwsim
