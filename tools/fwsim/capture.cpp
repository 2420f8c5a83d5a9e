/*
 * Reads a running Linux system's CPUID, MSRs, PCI configuration and MCHBAR registers and writes
 * them as a board profile that extends the default one. DeriveCaptureList works out what to read
 * from the built-in profiles and the board model, and a CaptureRun carries that list, the open
 * files and the collected gaps through the capture steps. Reads go through ReadOnlyFile, which
 * takes its answers from device files or a saved capture and records them in the FileSource, so a
 * run can be replayed. Processors must be opened and ordered first, and PCI read before MCHBAR,
 * whose base address comes from it.
 */
#include "tools/fwsim/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sim/board/board.h"
#include "sim/board/registers.h"
#include "tools/fwsim/pending_file.h"

namespace fwsim {

namespace fs = std::filesystem;

namespace {

// x86 processors place their MSRs in these two ranges; each index in them is
// looked up in the board's catalog.
constexpr std::pair<uint32_t, uint32_t> kMsrRanges[] = {{0, 0x2000}, {0xC0000000, 0xC0002000}};

// MCHBAR decodes 32 KiB of chipset registers.
constexpr uint64_t kMchBarWindow = 0x8000;
// Leaf 1 EBX bits 31:24 are each processor's own initial APIC ID.
constexpr uint32_t kLeaf1ApicIdMask = 0xFF000000;

// Decimal bus, device and function, as the profile's pci keys are written; sysfs uses hexadecimal,
// so CapturePci formats its path separately.
std::string PciName(unsigned Bus, unsigned Device, unsigned Function) {
  return std::to_string(Bus) + ":" + std::to_string(Device) + "." + std::to_string(Function);
}

// A negative subleaf means the leaf has none and leaves the suffix off, so leaf 4 with subleaf 2
// ends in ".2" while a plain leaf is its number alone.
std::string CpuidKey(uint32_t Leaf, int64_t Subleaf) {
  return sim::Hex(Leaf) + (Subleaf >= 0 ? "." + std::to_string(Subleaf) : "");
}

// Writes bytes in memory order, high digit first, so a 4-byte value 0x12345678 on a little-endian
// machine becomes "78563412". FromHex reverses it.
std::string ToHex(const void* Bytes, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string S;
  for (size_t I = 0; I < Size; ++I) {
    uint8_t B = static_cast<const uint8_t*>(Bytes)[I];
    S += Digits[B >> 4], S += Digits[B & 15];
  }
  return S;
}

// Fails on an odd length or any non-hex character. Both digits are checked before stoi, which
// would otherwise throw or accept a partial number. After a failure, Bytes may hold the part
// already decoded.
bool FromHex(const std::string& Hex, std::string& Bytes) {
  if (Hex.size() % 2) return false;
  Bytes.clear();
  for (size_t I = 0; I < Hex.size(); I += 2) {
    if (!std::isxdigit(uint8_t(Hex[I])) || !std::isxdigit(uint8_t(Hex[I + 1]))) return false;
    Bytes += char(std::stoi(Hex.substr(I, 2), nullptr, 16));
  }
  return true;
}

// Where the capture's files come from: the files under a root, or a raw
// capture saved earlier (ROOT/capture-raw.json, read instead of the files).
// Every answer a file gives is kept in Raw, the record --save-raw writes.
class FileSource {
 public:
  // The presence of the raw capture file alone decides the mode for the whole run. Parsing reports
  // failure as a discarded value instead of an exception, so damaged JSON and a wrong format end
  // in the same CaptureError.
  explicit FileSource(const fs::path& R) : Root(R) {
    fs::path File = Root / kRawCaptureFile;
    std::error_code Ec;
    if (!fs::exists(File, Ec)) return;
    std::ifstream In(File, std::ios::binary);
    std::stringstream Text;
    Text << In.rdbuf();
    Saved = sim::Json::parse(Text.str(), nullptr, false);
    if (Saved.is_discarded() || !Saved.is_object() || Saved.value("format", "") != kRawCaptureFormat ||
        !Saved.contains("files") || !Saved["files"].is_object())
      throw CaptureError(File.string() + ": not a saved capture (\"format\": \"" + kRawCaptureFormat +
                         "\" with \"files\" expected)");
  }
  bool FromSaved() const { return !Saved.is_null(); }
  // The saved record of one file: null when the saved capture has none.
  const sim::Json* SavedFile(const std::string& Rel) const {
    // The pointer leads into Saved, so it stays valid only while this source lives and Saved is
    // not changed.
    return Saved["files"].contains(Rel) ? &Saved["files"][Rel] : nullptr;
  }
  // Creates the file's record on first use, which lets callers assign to it without checking that
  // it exists.
  sim::Json& Kept(const std::string& Rel) { return Raw["files"][Rel]; }

  fs::path Root;
  sim::Json Saved;  // null: the files under Root
  sim::Json Raw = {{"format", kRawCaptureFormat}, {"files", sim::Json::object()}};
};

// An open device file, only ever opened for reading, or its record in a saved
// capture; each answer is kept in the source's record.
class ReadOnlyFile {
 public:
  // Copying is ruled out because the destructor closes Fd; two copies would close the same
  // descriptor twice.
  ReadOnlyFile() = default;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile() {
    if (Fd >= 0) close(Fd);
  }
  // Returns 0 or an errno, and a saved open_errno is returned just as the live open gave it. A
  // file the saved capture does not mention counts as ENOENT. The record is reset here, so opening
  // a name again drops the reads kept for it.
  int Open(FileSource& S, const std::string& Rel) {
    Source = &S, Name = Rel;
    int Error = 0;
    if (S.FromSaved()) {
      Saved = S.SavedFile(Rel);
      Error = Saved == nullptr ? ENOENT : Saved->value("open_errno", 0);
    } else {
      Fd = open((S.Root / Rel).c_str(), O_RDONLY | O_CLOEXEC);
      Error = Fd >= 0 ? 0 : errno;
    }
    S.Kept(Rel) = Error ? sim::Json{{"open_errno", Error}} : sim::Json::object();
    return Error;
  }
  // 0, or the errno of a failed or short read (EIO for a short one).
  int Read(void* Buffer, size_t Size, uint64_t Offset) const {
    // Reads are keyed by offset without the size, so a second read of the same offset replaces the
    // first in the record. Errors are kept as well, which lets a replay follow the same failure
    // paths.
    std::string Key = sim::Hex(Offset);
    int Error = Saved != nullptr ? SavedRead(Buffer, Size, Key) : FileRead(Buffer, Size, Offset);
    sim::Json& Reads = Source->Kept(Name)["reads"];
    Reads[Key] = Error ? sim::Json{{"errno", Error}} : sim::Json(ToHex(Buffer, Size));
    return Error;
  }
  // Up to Limit bytes from the start (sysfs configuration files are shorter for non-root readers).
  int ReadUpTo(std::string& Bytes, size_t Limit) const {
    // A file shorter than Limit is a success with fewer bytes, so callers must check the size they
    // got. Contents are kept only when the read succeeded; without them a replay answers ENODATA.
    int Error = 0;
    if (Saved != nullptr) {
      if (!Saved->contains("contents") || !(*Saved)["contents"].is_string() ||
          !FromHex((*Saved)["contents"].get<std::string>(), Bytes))
        Error = ENODATA;
      else if (Bytes.size() > Limit)
        Bytes.resize(Limit);
    } else {
      Bytes.assign(Limit, '\0');
      size_t Got = 0;
      // pread may return less than asked, so the loop goes on from Got until Limit or end of file,
      // and a signal only causes a retry.
      while (Got < Limit) {
        ssize_t N = pread(Fd, Bytes.data() + Got, Limit - Got, off_t(Got));
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) {
          Error = errno;
          break;
        }
        if (N == 0) break;
        Got += size_t(N);
      }
      Bytes.resize(Got);
    }
    if (!Error) Source->Kept(Name)["contents"] = ToHex(Bytes.data(), Bytes.size());
    return Error;
  }

 private:
  // Unlike ReadUpTo, a short read is not continued: a register is either delivered whole by one
  // call or counts as EIO. CPUID offsets use bits above 31, so off_t has to be 64 bits wide.
  int FileRead(void* Buffer, size_t Size, uint64_t Offset) const {
    ssize_t N;
    do N = pread(Fd, Buffer, Size, off_t(Offset));
    while (N < 0 && errno == EINTR);
    if (N < 0) return errno;
    return size_t(N) == Size ? 0 : EIO;
  }
  // A read the saved capture did not make answers ENODATA.
  int SavedRead(void* Buffer, size_t Size, const std::string& Key) const {
    // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the function, which R below depends on.
    const sim::Json& Reads = Saved->value("reads", sim::Json::object());
    if (!Reads.contains(Key)) return ENODATA;
    const sim::Json& R = Reads[Key];
    // An object stands for a recorded failure, a string for data. A string whose decoded length
    // differs from Size answers EIO and leaves Buffer untouched.
    if (R.is_object()) return R.value("errno", EIO);
    std::string Bytes;
    if (!R.is_string() || !FromHex(R.get<std::string>(), Bytes) || Bytes.size() != Size) return EIO;
    std::memcpy(Buffer, Bytes.data(), Size);
    return 0;
  }

  FileSource* Source = nullptr;
  std::string Name;
  const sim::Json* Saved = nullptr;
  int Fd = -1;
};

// Kept together because an open can be refused by file permissions or by kernel policy;
// CaptureMchBar tells the two apart where it matters.
bool Denied(int Error) { return Error == EACCES || Error == EPERM; }

// The device nodes of one processor, or the one message telling what to do.
void OpenCpuDevice(ReadOnlyFile& File, FileSource& Source, const std::string& Rel, const char* Module) {
  // Any failure here ends the capture with an exception, whereas single registers that cannot be
  // read later are only noted. ENXIO and ENODEV mean a node with nothing behind it, so they get
  // the same advice as a missing one.
  fs::path Path = Source.Root / Rel;
  int Error = File.Open(Source, Rel);
  if (Error == 0) return;
  if (Error == ENOENT || Error == ENXIO || Error == ENODEV)
    throw CaptureError(Path.string() + " does not exist: load the " + Module + " module (modprobe " + Module + ")");
  if (Denied(Error))
    throw CaptureError(Path.string() +
                       ": permission denied: run fwsim capture as root (reading MSRs and CPUID "
                       "through /dev/cpu needs root)");
  throw CaptureError(Path.string() + ": " + std::strerror(Error));
}

std::vector<unsigned> ProcessorsUnder(FileSource& Source) {
  fs::path Dir = Source.Root / "dev/cpu";
  std::vector<unsigned> Cpus;
  // A saved capture brings its own processor list, because the directory listing is not among the
  // recorded file reads.
  if (Source.FromSaved()) {
    for (const sim::Json& C : Source.Saved.value("processors", sim::Json::array()))
      if (C.is_number_unsigned()) Cpus.push_back(C.get<unsigned>());
  } else {
    std::error_code Ec;
    for (auto It = fs::directory_iterator(Dir, Ec); !Ec && It != fs::directory_iterator(); It.increment(Ec)) {
      // Only names of one to five digits count as processors. This passes over other entries in
      // the directory and keeps stoul within range.
      std::string Name = It->path().filename().string();
      if (!Name.empty() && Name.size() < 6 &&
          std::all_of(Name.begin(), Name.end(), [](unsigned char C) { return std::isdigit(C) != 0; }))
        Cpus.push_back(unsigned(std::stoul(Name)));
    }
  }
  // A directory that is missing or cannot be opened also ends here, since the iterator's error
  // only stops the loop. Later code relies on at least one processor.
  if (Cpus.empty())
    throw CaptureError(Dir.string() +
                       " lists no processors: load the msr and cpuid modules (modprobe msr; modprobe cpuid)");
  // Directory order is unspecified, and ReadTopology and the thread_order check expect ascending
  // numbers.
  std::sort(Cpus.begin(), Cpus.end());
  Source.Raw["processors"] = Cpus;
  return Cpus;
}

// "0,4" or "0-1,8-9" as sysfs writes CPU lists.
std::vector<unsigned> ParseCpuList(const std::string& Text) {
  std::vector<unsigned> List;
  std::stringstream In(Text);
  std::string Part;
  // "0-1,8-9" gives 0, 1, 8, 9. A range yields at most 4096 numbers, so malformed text cannot fill
  // memory; a reversed range or unreadable part adds nothing.
  while (std::getline(In, Part, ',')) {
    unsigned First, Last;
    if (std::sscanf(Part.c_str(), "%u-%u", &First, &Last) == 2) {
      for (unsigned C = First; C <= Last && C < First + 4096; ++C) List.push_back(C);
    } else if (std::sscanf(Part.c_str(), "%u", &First) == 1) {
      List.push_back(First);
    }
  }
  return List;
}

// Order is a permutation of the captured processors, so each appears exactly once.
struct Topology {
  std::vector<unsigned> Order;  // Linux CPU of each board thread
  unsigned ThreadsPerCore = 0;  // 0: unknown
};

// The board puts the threads of a core next to each other (thread T is on core
// T / threads_per_core); Linux numbers them as the firmware listed them.
Topology ReadTopology(FileSource& Source, const std::vector<unsigned>& Cpus, std::vector<std::string>& Notes) {
  std::set<unsigned> Online(Cpus.begin(), Cpus.end());
  std::vector<std::vector<unsigned>> Cores;
  std::set<unsigned> Placed;
  // Each pass builds one core from the first CPU not yet placed. CPUs 0 to 3 with sibling lists
  // "0,2" and "1,3" give the order 0, 2, 1, 3 and two threads per core.
  for (unsigned C : Cpus) {
    if (Placed.count(C)) continue;
    ReadOnlyFile File;
    std::string Text, Line;
    bool Read = File.Open(Source, "sys/devices/system/cpu/cpu" + std::to_string(C) + "/topology/thread_siblings_list") == 0 &&
                File.ReadUpTo(Text, 4096) == 0;
    std::stringstream In(Text);
    // One missing sibling list discards the cores found so far, because a partly grouped order
    // would put some threads on the wrong core.
    if (!Read || !std::getline(In, Line)) {
      Notes.push_back("no sysfs topology for CPU " + std::to_string(C) +
                      ": threads keep the Linux numbering and threads_per_core is the profile's default");
      return {Cpus, 0};
    }
    std::vector<unsigned> Core;
    // Siblings that are offline or already placed are left out, which keeps the order free of
    // duplicates and of CPUs without open files.
    for (unsigned S : ParseCpuList(Line))
      if (Online.count(S) && !Placed.count(S)) Core.push_back(S), Placed.insert(S);
    // If the list does not name the CPU it belongs to, the CPU is put first, so none is lost from
    // the order.
    if (std::find(Core.begin(), Core.end(), C) == Core.end()) Core.insert(Core.begin(), C), Placed.insert(C);
    Cores.push_back(Core);
  }
  Topology T;
  for (auto& Core : Cores) T.Order.insert(T.Order.end(), Core.begin(), Core.end());
  // Cores has at least one entry, since ProcessorsUnder refuses an empty list.
  T.ThreadsPerCore = unsigned(Cores.front().size());
  for (auto& Core : Cores)
    if (Core.size() != T.ThreadsPerCore) {
      // The order stays grouped by core, but with 1 here CaptureMsrs reads core registers on every
      // thread and no thread is skipped as a sibling.
      Notes.push_back("cores have different thread counts; the profile treats every thread as its own core");
      T.ThreadsPerCore = 1;
      break;
    }
  if (T.Order != Cpus)
    Notes.push_back("board threads are Linux CPUs in the order of capture.thread_order (siblings next to each other)");
  return T;
}

// One item that could not be read: its name, the reason, and a text saying which value the profile
// ends up with.
struct NotRead {
  std::string What, Why, StandsIn;
};

// Follows Path key by key through the default profile. The first missing key returns Otherwise; a
// value found is quoted as text if it is a string and dumped as JSON if not.
std::string StandIn(const sim::Json& Base, std::initializer_list<std::string> Path, const std::string& Otherwise) {
  const sim::Json* Node = &Base;
  for (const std::string& Key : Path) {
    if (!Node->is_object() || !Node->contains(Key)) return Otherwise;
    Node = &(*Node)[Key];
  }
  return std::string(sim::kDefaultProfile) + "'s " + (Node->is_string() ? Node->get<std::string>() : Node->dump());
}

}  // namespace

// Builds the list from the simulator's own model, so a register added to the board catalog or to a
// built-in profile is captured without a change here.
CaptureList DeriveCaptureList() {
  CaptureList L;
  sim::Profile Default = sim::LoadProfile(sim::kDefaultProfile);
  sim::Board B(Default);
  for (auto [First, End] : kMsrRanges)
    for (uint32_t Index = First; Index < End; ++Index)
      if (B.MsrKnown(Index) && !B.Msr(Index)->OnRead) L.Msrs.push_back(Index);  // a device register's read acts on it
  // Sets merge what several profiles list and put it in ascending order, so each leaf and register
  // is read once and in a stable order.
  std::set<std::pair<uint32_t, int64_t>> Leaves;
  std::set<std::tuple<unsigned, unsigned, unsigned, unsigned>> Pci;
  for (const std::string& Name : sim::BuiltInProfileNames()) {
    sim::BoardConfig C = sim::ParseBoardConfig(sim::LoadProfile(Name));
    for (const sim::CpuidEntry& E : C.Cpu.Cpuid) Leaves.insert({E.Leaf, E.Subleaf});
    for (const auto& [Where, Registers] : C.Pci)
      for (const sim::PciRegisterValue& R : Registers) Pci.insert({Where.Bus, Where.Device, Where.Function, R.Offset});
  }
  L.CpuidLeaves.assign(Leaves.begin(), Leaves.end());
  for (auto& [Bus, Dev, Fn, Offset] : Pci)
    L.Pci.push_back({Bus, Dev, Fn, Offset, Offset % 4 == 0 ? 4u : Offset % 2 == 0 ? 2u : 1u});
  // Registers are stored as offsets from the default board's base, since the captured machine may
  // place MCHBAR elsewhere. A base of 0 lists none.
  uint32_t MchBar = B.MchBar();
  for (auto& [Address, Value] : B.MmioRegisters())
    if (MchBar != 0 && Address >= MchBar && Address < MchBar + kMchBarWindow)
      L.MchBarOffsets.push_back(uint32_t(Address - MchBar));
  return L;
}

namespace {

// One capture: the processors' device files, their board order, and what
// could not be read (with what stands in) or needs saying.
struct CaptureRun {
  // The open files keep pointers to Source, so a run must stay at one address once its processors
  // are open.
  explicit CaptureRun(const fs::path& Root) : Source(Root) {}
  FileSource Source;
  CaptureList List = DeriveCaptureList();
  sim::Json Base = sim::LoadProfile(sim::kDefaultProfile).Data;
  std::vector<NotRead> Missing;
  std::vector<std::string> Notes;
  std::vector<unsigned> Cpus;                             // Linux CPU numbers, ascending
  std::vector<std::unique_ptr<ReadOnlyFile>> Msr, Cpuid;  // per entry of Cpus
  Topology Topo;
  std::vector<size_t> SlotOf;  // index into Cpus (and the open files) of each board thread

  unsigned Threads() const { return unsigned(Cpus.size()); }
  // Takes a board thread, not a Linux CPU number or a position in Cpus; SlotOf does the
  // translation.
  const ReadOnlyFile& MsrOf(unsigned Thread) const { return *Msr[SlotOf[Thread]]; }
  const ReadOnlyFile& CpuidOf(unsigned Thread) const { return *Cpuid[SlotOf[Thread]]; }
};

// Fills Cpus, the open files, Topo and SlotOf, which the CPU capture steps need. The files are
// held by pointer because ReadOnlyFile can be neither copied nor moved when a vector grows.
void OpenProcessors(CaptureRun& Run) {
  Run.Cpus = ProcessorsUnder(Run.Source);
  for (unsigned C : Run.Cpus) {
    std::string Dir = "dev/cpu/" + std::to_string(C);
    Run.Msr.push_back(std::make_unique<ReadOnlyFile>());
    OpenCpuDevice(*Run.Msr.back(), Run.Source, Dir + "/msr", "msr");
    Run.Cpuid.push_back(std::make_unique<ReadOnlyFile>());
    OpenCpuDevice(*Run.Cpuid.back(), Run.Source, Dir + "/cpuid", "cpuid");
  }
  Run.Topo = ReadTopology(Run.Source, Run.Cpus, Run.Notes);
  // With Cpus 0, 2, 4, 6 and siblings 0,4 and 2,6, Order is 0, 4, 2, 6 and SlotOf becomes 0, 2, 1,
  // 3. Using the CPU number itself as an index would go past the end here.
  for (unsigned Linux : Run.Topo.Order)
    Run.SlotOf.push_back(size_t(std::find(Run.Cpus.begin(), Run.Cpus.end(), Linux) - Run.Cpus.begin()));
}

// CPUID: one table for all processors, as the board has it.
sim::Json CaptureCpuid(CaptureRun& Run) {
  sim::Json Leaves = sim::Json::object();
  for (auto [Leaf, Sub] : Run.List.CpuidLeaves) {
    // The cpuid device takes the leaf in the low 32 bits of the offset and the subleaf in the high
    // 32, so leaf 4 with subleaf 2 is read at 0x200000004. A leaf without subleaf is read with 0.
    uint64_t Offset = Leaf | uint64_t(Sub < 0 ? 0 : Sub) << 32;
    std::string Key = CpuidKey(Leaf, Sub);
    uint32_t First[4] = {};
    int Error = Run.CpuidOf(0).Read(First, sizeof First, Offset);
    if (Error) {
      Run.Missing.push_back(
          {"CPUID leaf " + Key, std::strerror(Error),
           StandIn(Run.Base, {"cpu", "cpuid", Key}, "zeros (the board's answer for an unlisted leaf)")});
      continue;
    }
    for (unsigned T = 1; T < Run.Threads(); ++T) {
      uint32_t Other[4] = {};
      if (Run.CpuidOf(T).Read(Other, sizeof Other, Offset) != 0) continue;
      // The APIC ID byte differs between processors by design, so it is replaced by the first
      // processor's before comparing: EBX 0x02100800 against 0x00100800 then counts as equal.
      if (Leaf == 1) Other[1] = (Other[1] & ~kLeaf1ApicIdMask) | (First[1] & kLeaf1ApicIdMask);
      if (std::memcmp(First, Other, sizeof First) != 0) {
        Run.Notes.push_back("CPUID leaf " + Key + " differs on Linux CPU " + std::to_string(Run.Topo.Order[T]) +
                            "; the profile holds one table, the first processor's");
        // One note per leaf is enough, so the comparison stops at the first processor that
        // differs.
        break;
      }
    }
    // In the order the device returns them: EAX, EBX, ECX, EDX.
    Leaves[Key] = {sim::Hex(First[0]), sim::Hex(First[1]), sim::Hex(First[2]), sim::Hex(First[3])};
  }
  return Leaves;
}

// MSRs by the board's scope: package registers once, core registers on the
// first thread of each core, thread registers everywhere. Values that differ
// from the first processor's go into PerThread.
sim::Json CaptureMsrs(CaptureRun& Run, sim::Json& PerThread) {
  // The model is used only for each register's scope. It comes from the same default profile as
  // the list, so each listed index is known to it.
  sim::Profile Default = sim::LoadProfile(sim::kDefaultProfile);
  sim::Board Model(Default);
  sim::Json Msrs = sim::Json::object();
  const unsigned Threads = Run.Threads();
  // Without a known topology, an even count above 1 is taken as two threads per core: 8 threads
  // read core registers on 0, 2, 4 and 6. This guess is not written to the profile.
  unsigned PerCore = Run.Topo.ThreadsPerCore ? Run.Topo.ThreadsPerCore : (Threads > 1 && Threads % 2 == 0 ? 2 : 1);
  for (uint32_t Index : Run.List.Msrs) {
    std::string Key = sim::Hex(Index);
    uint64_t First = 0;
    // The msr device uses the register number as the file offset and delivers 8 bytes.
    int Error = Run.MsrOf(0).Read(&First, sizeof First, Index);
    if (Error) {
      Run.Missing.push_back({"MSR " + Key,
                             Error == EIO ? "the processor does not have it (the read faults)" : std::strerror(Error),
                             StandIn(Run.Base, {"cpu", "msrs", Key}, "the board's power-on value 0x0")});
      continue;
    }
    Msrs[Key] = sim::Hex(First);
    sim::MsrScope Scope = Model.Msr(Index)->Scope;
    // Package registers have one value for all processors, so the first read is enough.
    if (Scope == sim::MsrScope::Package) continue;
    for (unsigned T = 1; T < Threads; ++T) {
      if (Scope == sim::MsrScope::Core && T % PerCore != 0) continue;
      uint64_t Value = 0;
      // The register is known to exist on the first processor, so a failure here becomes a note
      // and not a missing item, and no override is written for this thread.
      if (int E = Run.MsrOf(T).Read(&Value, sizeof Value, Index)) {
        Run.Notes.push_back("MSR " + Key + " on Linux CPU " + std::to_string(Run.Topo.Order[T]) + ": " +
                            std::strerror(E) + "; the first processor's value stands in");
        continue;
      }
      // Keys are board thread numbers, whereas the notes name Linux CPUs. A core register that
      // differs is stored under the core's first thread.
      if (Value != First) PerThread[std::to_string(T)][Key] = sim::Hex(Value);
    }
  }
  return Msrs;
}

sim::Json CaptureCpu(CaptureRun& Run) {
  sim::Json Cpu = sim::Json::object();
  Cpu["threads"] = Run.Threads();
  // Left out when unknown, so the default profile's value applies.
  if (Run.Topo.ThreadsPerCore) Cpu["threads_per_core"] = Run.Topo.ThreadsPerCore;
  Cpu["cpuid"] = CaptureCpuid(Run);
  sim::Json PerThread = sim::Json::object();
  Cpu["msrs"] = CaptureMsrs(Run, PerThread);
  if (!PerThread.empty()) Cpu["thread_msrs"] = PerThread;
  return Cpu;
}

// PCI configuration through sysfs.
sim::Json CapturePci(CaptureRun& Run) {
  sim::Json Pci = sim::Json::object();
  std::map<std::string, std::string> Config;  // device -> the bytes read
  std::map<std::string, std::string> ConfigError;
  for (const auto& R : Run.List.Pci) {
    std::string Device = PciName(R.Bus, R.Device, R.Function);
    std::string Key = sim::Hex(R.Offset);
    // Each device's file is read once, on its first listed register; the outcome, bytes or error,
    // serves the registers that follow.
    if (!Config.count(Device) && !ConfigError.count(Device)) {
      char Sysfs[64];
      // sysfs names are hexadecimal, with PCI domain 0 assumed: device 31 function 0 on bus 0
      // becomes "0000:00:1f.0".
      std::snprintf(Sysfs, sizeof Sysfs, "0000:%02x:%02x.%x", R.Bus, R.Device, R.Function);
      std::string Rel = std::string("sys/bus/pci/devices/") + Sysfs + "/config";
      fs::path Path = Run.Source.Root / Rel;
      ReadOnlyFile File;
      int Error = File.Open(Run.Source, Rel);
      if (Denied(Error)) throw CaptureError(Path.string() + ": permission denied: run fwsim capture as root");
      std::string Bytes;
      // 4096 bytes is the whole extended configuration space of a PCI Express function;
      // conventional devices give less.
      if (Error == 0) Error = File.ReadUpTo(Bytes, 4096);
      if (Error)
        ConfigError[Device] =
            Error == ENOENT ? "no such device (" + Path.string() + " is missing)" : std::strerror(Error);
      else
        Config[Device] = Bytes;
    }
    if (ConfigError.count(Device)) {
      Run.Missing.push_back({"PCI " + Device + " register " + Key, ConfigError[Device],
                             StandIn(Run.Base, {"pci", Device, Key}, "0 (the board's power-on value)")});
      continue;
    }
    const std::string& Bytes = Config[Device];
    // With 64 readable bytes, a 4-byte register at 0x3C just fits, since 0x3C + 4 is 64, while one
    // at 0x48 is reported as missing.
    if (R.Offset + R.Width > Bytes.size()) {
      Run.Missing.push_back({"PCI " + Device + " register " + Key,
                             "only " + std::to_string(Bytes.size()) + " bytes of configuration space are readable" +
                                 (Bytes.size() == 64 ? " (the rest needs root)" : ""),
                             StandIn(Run.Base, {"pci", Device, Key}, "0 (the board's power-on value)")});
      continue;
    }
    uint32_t Value = 0;
    // Configuration space is little-endian: bytes 01 00 D1 FE give 0xFED10001. The cast to uint8_t
    // keeps bytes from 0x80 up from being sign-extended into the higher bits.
    for (unsigned I = 0; I < R.Width; ++I) Value |= uint32_t(uint8_t(Bytes[R.Offset + I])) << (8 * I);
    Pci[Device][Key] = sim::Hex(Value);
  }
  return Pci;
}

// Where MCHBAR points, from the host bridge register read; Why says why not
// when it cannot be used.
uint32_t MchBarOf(const sim::Json& Pci, std::string& Why) {
  // Success is shown by Why staying empty, not by the return value, which may hold an address even
  // when the enable bit is clear.
  const std::string Register = sim::Hex(sim::HOST_BRIDGE_MCHBAR);
  if (!Pci.contains("0:0.0") || !Pci["0:0.0"].contains(Register)) {
    Why = "MCHBAR (0:0.0 register 0x48) was not read";
    return 0;
  }
  uint64_t Raw = std::stoull(Pci["0:0.0"][Register].get<std::string>(), nullptr, 16);
  if ((Raw & 1) == 0) Why = "MCHBAR is not enabled (0:0.0 register 0x48 bit 0 clear)";
  // Drops the enable bit, so a register value of 0xFED10001 gives the base 0xFED10000.
  return uint32_t(Raw & ~1ull);
}

// The plain MCHBAR registers through /dev/mem, where the kernel allows it.
sim::Json CaptureMchBar(CaptureRun& Run, const sim::Json& Pci) {
  sim::Json Mmio = sim::Json::object();
  std::string NoMmio;
  uint32_t MchBar = MchBarOf(Pci, NoMmio);
  ReadOnlyFile Mem;
  // NoMmio is one reason shared by all the registers: once set, the loop below reads nothing and
  // lists each register as missing with it.
  if (NoMmio.empty()) {
    fs::path Path = Run.Source.Root / "dev/mem";
    int Error = Mem.Open(Run.Source, "dev/mem");
    // EACCES ends the capture because running as root cures it. EPERM can come from the kernel's
    // own policy even for root, so it only marks these registers as missing.
    if (Error == EACCES) throw CaptureError(Path.string() + ": permission denied: run fwsim capture as root");
    if (Error == EPERM)
      NoMmio = "the kernel does not allow /dev/mem (lockdown)";
    else if (Error)
      NoMmio = Path.string() + ": " + std::strerror(Error);
  }
  for (uint32_t Offset : Run.List.MchBarOffsets) {
    std::string What = "MCHBAR + " + sim::Hex(Offset);
    if (!NoMmio.empty()) {
      Run.Missing.push_back({What, NoMmio, "0 (the board's power-on value)"});
      continue;
    }
    uint32_t Value = 0;
    if (int Error = Mem.Read(&Value, sizeof Value, uint64_t(MchBar) + Offset)) {
      Run.Missing.push_back({What,
                             Denied(Error) || Error == EFAULT || Error == EINVAL
                                 ? "the kernel does not allow reading it through /dev/mem (CONFIG_STRICT_DEVMEM)"
                                 : std::strerror(Error),
                             "0 (the board's power-on value)"});
      continue;
    }
    // Stored under the absolute address on the captured machine: base 0xFED10000 with offset
    // 0x5000 becomes 0xFED15000.
    Mmio[sim::Hex(uint64_t(MchBar) + Offset)] = sim::Hex(Value);
  }
  return Mmio;
}

// The profile's "capture" record: where the values came from, what stands in.
sim::Json CaptureRecord(const CaptureRun& Run) {
  sim::Json Capture;
  Capture["root"] = Run.Source.Root.string();
  if (Run.Source.FromSaved()) Capture["saved_capture"] = (Run.Source.Root / kRawCaptureFile).string();
  Capture["values"] =
      "what the running system shows after its firmware ran (limits and locks as that firmware left them), "
      "not power-on values";
  Capture["stand_in"] =
      std::string(
          "everything not under cpu, pci and mmio, and every item of not_read, comes from the "
          "built-in profile ") +
      sim::kDefaultProfile +
      " (policy, firmware volumes, flash, CMOS, variables and the BMC are firmware inputs, not registers)";
  if (Run.Topo.Order != Run.Cpus) Capture["thread_order"] = Run.Topo.Order;
  // Written even when empty, so CaptureMain can read the list without checking for the key.
  sim::Json NotReadList = sim::Json::array();
  for (const NotRead& N : Run.Missing)
    NotReadList.push_back({{"what", N.What}, {"why", N.Why}, {"stands_in", N.StandsIn}});
  Capture["not_read"] = NotReadList;
  Capture["notes"] = Run.Notes;
  return Capture;
}

}  // namespace

// Throws CaptureError when the capture cannot go on; single unreadable items are only listed. An
// empty root means the running system.
sim::Json CaptureProfile(const std::string& RootText, const std::string& Name, sim::Json* Raw) {
  CaptureRun Run(RootText.empty() ? "/" : RootText);
  OpenProcessors(Run);
  sim::Json Cpu = CaptureCpu(Run);
  sim::Json Pci = CapturePci(Run);
  sim::Json Mmio = CaptureMchBar(Run, Pci);

  sim::Json Profile;
  Profile["name"] = Name;
  Profile["description"] =
      "captured by fwsim capture; " +
      (Run.Missing.empty() ? std::string("every listed register was read")
                           : "INCOMPLETE: " + std::to_string(Run.Missing.size()) +
                                 " item(s) could not be read, defaults stand in (see capture.not_read)");
  Profile["extends"] = sim::kDefaultProfile;
  Profile["capture"] = CaptureRecord(Run);
  Profile["cpu"] = Cpu;
  // An empty section is left out, so the profile inherits these registers from the one it extends.
  if (!Pci.empty()) Profile["pci"] = Pci;
  if (!Mmio.empty()) Profile["mmio"] = Mmio;
  // Copied last, when Raw holds every read made above.
  if (Raw != nullptr) *Raw = Run.Source.Raw;
  return Profile;
}

namespace {

constexpr const char* kCaptureUsage = "usage: fwsim capture [--root DIR] [--save-raw DIR] [--out PROFILE]";

// The directory --save-raw writes into: one that exists and can be written, or
// whose parent can (only the last level is made, and only once the capture succeeded).
bool CheckSaveDirectory(const fs::path& Dir, std::string& Error) {
  std::error_code Ec;
  // For "a/b" where only "a" exists, "a" is checked; a bare name that does not exist falls back to
  // the current directory.
  fs::path Where = fs::exists(Dir, Ec) ? Dir : (Dir.parent_path().empty() ? fs::path(".") : Dir.parent_path());
  if (!fs::exists(Where, Ec)) {
    Error = Dir.string() + ": " + std::strerror(ENOENT);
    return false;
  }
  if (!fs::is_directory(Where, Ec)) {
    Error = Dir.string() + ": " + std::strerror(ENOTDIR);
    return false;
  }
  if (access(Where.c_str(), W_OK) != 0) {
    Error = Dir.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The error of create_directory is not looked at: an existing directory is fine, and if none could
// be made, opening the file fails and reports it. Commit is reached only after the whole text was
// written.
bool SaveRaw(const fs::path& Dir, const sim::Json& Raw, std::string& Error) {
  std::error_code Ec;
  fs::create_directory(Dir, Ec);
  PendingFile File;
  return File.Open((Dir / kRawCaptureFile).string(), Error) && File.Write(Raw.dump(1) + "\n", Error) &&
         File.Commit(Error);
}

}  // namespace

// Returns 0 when the requested files were written, even if some items could not be read, and 2
// with one message otherwise.
int CaptureMain(int argc, char** argv, std::FILE* Stdout, std::FILE* Stderr) {
  std::string Root = "/", Out, SaveDir;
  for (int I = 1; I < argc; ++I) {
    // An option given last, without its value, fails the I + 1 test and is reported as an unknown
    // argument. A repeated option keeps its last value.
    if (!std::strcmp(argv[I], "--root") && I + 1 < argc)
      Root = argv[++I];
    else if (!std::strcmp(argv[I], "--out") && I + 1 < argc)
      Out = argv[++I];
    else if (!std::strcmp(argv[I], "--save-raw") && I + 1 < argc)
      SaveDir = argv[++I];
    else {
      std::fprintf(Stderr, "fwsim capture: unknown argument %s (%s)\n", argv[I], kCaptureUsage);
      return 2;
    }
  }
  if (Out.empty() && SaveDir.empty()) {
    std::fprintf(Stderr, "fwsim capture: --out PROFILE is required, unless --save-raw DIR alone (%s)\n", kCaptureUsage);
    return 2;
  }
  PendingFile File;
  std::string Error;
  // Both targets are checked before the capture, so a bad path is reported without first reading
  // every register.
  if (!Out.empty() && !File.Open(Out, Error)) {
    std::fprintf(Stderr, "fwsim capture: cannot write %s\n", Error.c_str());
    return 2;
  }
  if (!SaveDir.empty() && !CheckSaveDirectory(SaveDir, Error)) {
    std::fprintf(Stderr, "fwsim capture: cannot write %s\n", Error.c_str());
    return 2;
  }
  sim::Json Profile, Raw;
  try {
    // The profile is named after the output file without directory and extension, so
    // "x/board.json" gives "board".
    Profile = CaptureProfile(Root, Out.empty() ? "captured" : fs::path(Out).stem().string(), &Raw);
    // The result must load as any profile does.
    sim::Profile Check = sim::ParseProfile(Profile.dump(), Out);
    sim::Board Board(Check);
  } catch (const CaptureError& E) {
    std::fprintf(Stderr, "fwsim capture: %s\n", E.what());
    return 2;
  } catch (const sim::ProfileError& E) {
    std::fprintf(Stderr, "fwsim capture: the values read do not form a valid profile: %s\n", E.what());
    return 2;
  }
  // Reached only after the profile loaded and the board accepted it, so neither output is written
  // from values that form no valid profile.
  if (!SaveDir.empty()) {
    if (!SaveRaw(SaveDir, Raw, Error)) {
      std::fprintf(Stderr, "fwsim capture: cannot write %s\n", Error.c_str());
      return 2;
    }
    std::fprintf(Stdout, "saved every read to %s (fwsim capture --root %s reads it back)\n",
                 (fs::path(SaveDir) / kRawCaptureFile).c_str(), SaveDir.c_str());
  }
  if (!Out.empty()) {
    if (!File.Write(Profile.dump(2) + "\n", Error) || !File.Commit(Error)) {
      std::fprintf(Stderr, "fwsim capture: cannot write %s\n", Error.c_str());
      return 2;
    }
    std::fprintf(Stdout,
                 "wrote %s: %zu logical processors, %zu CPUID leaves, %zu MSRs, %zu PCI devices, %zu MCHBAR registers\n",
                 Out.c_str(), size_t(Profile["cpu"]["threads"].get<unsigned>()), Profile["cpu"]["cpuid"].size(),
                 Profile["cpu"]["msrs"].size(), Profile.contains("pci") ? Profile["pci"].size() : 0,
                 Profile.contains("mmio") ? Profile["mmio"].size() : 0);
  }
  // Each item that could not be read, by name, with the reason.
  const sim::Json& Missing = Profile["capture"]["not_read"];
  // Also printed with --save-raw alone, since the profile is built in either case.
  if (!Missing.empty()) {
    std::fprintf(Stdout, "%zu item(s) could not be read; the defaults stand in (\"capture\".\"not_read\"):\n",
                 Missing.size());
    for (const sim::Json& N : Missing)
      std::fprintf(Stdout, "  %s: %s\n", N["what"].get<std::string>().c_str(), N["why"].get<std::string>().c_str());
  }
  return 0;
}

}  // namespace fwsim
