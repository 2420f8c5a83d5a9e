#include "sim/board/board.h"

#include <cstdio>

#include "sim/board/blocks.h"

namespace sim {

static Board* gActiveBoard = nullptr;
Board* ActiveBoard() { return gActiveBoard; }
void SetActiveBoard(Board* B) { gActiveBoard = B; }

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// PCIEXBAR decodes 64 buses of 1 MiB each (its base is 64 MiB aligned), so the
// window ends below MCHBAR and the other chipset registers.
constexpr uint64_t kEcamSize = 0x4000000;

static void ApplyCpu(Board& B, const Profile& P, unsigned& Threads, unsigned& PerCore);

Board::Board(const Profile& P, std::shared_ptr<PersistentState> PersistIn)
    : Prof(P), Persist(PersistIn ? std::move(PersistIn) : std::make_shared<PersistentState>()) {
  const Json& D = Prof.Data;
  if (D.contains("cpu")) {
    CheckKeys(Prof, D["cpu"], "cpu", {"threads", "threads_per_core", "cpuid", "msrs", "thread_msrs"});
    if (D["cpu"].contains("threads")) Threads = unsigned(ProfileNumber(Prof, D["cpu"]["threads"], "cpu.threads"));
    if (Threads == 0 || Threads > 1024) ThrowProfileError(Prof, "cpu.threads", "must be 1 to 1024");
    PerCore = Threads > 1 && Threads % 2 == 0 ? 2 : 1;
    if (D["cpu"].contains("threads_per_core"))
      PerCore = unsigned(ProfileNumber(Prof, D["cpu"]["threads_per_core"], "cpu.threads_per_core"));
    if (PerCore == 0 || Threads % PerCore != 0)
      ThrowProfileError(Prof, "cpu.threads_per_core", "must divide cpu.threads");
  }
  Written.resize(Threads);

  // Host bridge and LPC bridge always exist; the profile fills their registers.
  Pci[{0, 0, 0}].fill(0);
  Pci[{0, 31, 0}].fill(0);

  DefineKnownMsrs(*this);
  ApplyCpu(*this, Prof, Threads, PerCore);

  if (D.contains("pci")) {
    if (!D["pci"].is_object()) ThrowProfileError(Prof, "pci", "expected an object of \"bus:dev.fn\" keys");
    for (auto It = D["pci"].begin(); It != D["pci"].end(); ++It) {
      unsigned Bus, Dev, Fn;
      char Tail;
      if (std::sscanf(It.key().c_str(), "%u:%u.%u%c", &Bus, &Dev, &Fn, &Tail) != 3 || Bus > 255 || Dev > 31 || Fn > 7)
        ThrowProfileError(Prof, "pci." + It.key(), "expected \"bus:device.function\"");
      if (!It->is_object()) ThrowProfileError(Prof, "pci." + It.key(), "expected an object of register offsets");
      PciAddress Where{uint8_t(Bus), uint8_t(Dev), uint8_t(Fn)};
      if (!Pci.count(Where)) Pci[Where].fill(0);
      for (auto R = It->begin(); R != It->end(); ++R) {
        std::string Path = "pci." + It.key() + "." + R.key();
        uint64_t Offset = ProfileKeyNumber(Prof, R.key(), Path);
        uint64_t Value = ProfileNumber(Prof, *R, Path);
        unsigned Width = Offset % 4 == 0 ? 4 : Offset % 2 == 0 ? 2 : 1;
        if (Offset + Width > 4096) ThrowProfileError(Prof, Path, "offset beyond the 4 KiB configuration space");
        if (Width < 4 && (Value >> (8 * Width)) != 0)
          ThrowProfileError(Prof, Path, "value wider than the register at that offset");
        if (Value > 0xFFFFFFFFull) ThrowProfileError(Prof, Path, "value wider than 32 bits");
        for (unsigned I = 0; I < Width; ++I) Pci[Where][Offset + I] = uint8_t(Value >> (8 * I));
      }
    }
  }
  AttachChipset(*this);
  if (D.contains("mmio")) {
    if (!D["mmio"].is_object()) ThrowProfileError(Prof, "mmio", "expected an object of addresses");
    for (auto It = D["mmio"].begin(); It != D["mmio"].end(); ++It) {
      std::string Path = "mmio." + It.key();
      uint64_t Address = ProfileKeyNumber(Prof, It.key(), Path);
      uint64_t Value = ProfileNumber(Prof, *It, Path);
      if (Address % 4 != 0) ThrowProfileError(Prof, Path, "registers are 32-bit and dword aligned");
      if (Value > 0xFFFFFFFFull) ThrowProfileError(Prof, Path, "value wider than 32 bits");
      Mmio[Address] = uint32_t(Value);
    }
  }
  AttachBlocks(*this);
}

Board::~Board() {
  if (gActiveBoard == this) gActiveBoard = nullptr;
}

static void ApplyCpu(Board& B, const Profile& P, unsigned& Threads, unsigned& PerCore) {
  const Json& D = P.Data;
  if (!D.contains("cpu")) return;
  const Json& Cpu = D["cpu"];
  if (Cpu.contains("cpuid")) {
    if (!Cpu["cpuid"].is_object()) ThrowProfileError(P, "cpu.cpuid", "expected an object of leaves");
    for (auto It = Cpu["cpuid"].begin(); It != Cpu["cpuid"].end(); ++It) {
      std::string Path = "cpu.cpuid." + It.key();
      std::string Key = It.key();
      int64_t Subleaf = -1;
      size_t Dot = Key.find('.');
      if (Dot != std::string::npos) {
        Subleaf = int64_t(ProfileKeyNumber(P, Key.substr(Dot + 1), Path));
        Key = Key.substr(0, Dot);
      }
      uint64_t Leaf = ProfileKeyNumber(P, Key, Path);
      if (!It->is_array() || It->size() != 4) ThrowProfileError(P, Path, "expected [eax, ebx, ecx, edx]");
      CpuidValue V;
      uint32_t* Regs[4] = {&V.Eax, &V.Ebx, &V.Ecx, &V.Edx};
      for (unsigned I = 0; I < 4; ++I) {
        uint64_t R = ProfileNumber(P, (*It)[I], Path + "[" + std::to_string(I) + "]");
        if (R > 0xFFFFFFFFull) ThrowProfileError(P, Path, "register value wider than 32 bits");
        *Regs[I] = uint32_t(R);
      }
      B.SetCpuid(uint32_t(Leaf), Subleaf, V);
    }
  }
  auto ApplyMsrs = [&](const Json& Object, const std::string& PathBase, int OnlyThread) {
    if (!Object.is_object()) ThrowProfileError(P, PathBase, "expected an object of MSR indices");
    for (auto It = Object.begin(); It != Object.end(); ++It) {
      std::string Path = PathBase + "." + It.key();
      uint64_t Index = ProfileKeyNumber(P, It.key(), Path);
      if (Index > 0xFFFFFFFFull || !B.MsrKnown(uint32_t(Index)))
        ThrowProfileError(P, Path, "the board does not model this MSR");
      uint64_t Value = ProfileNumber(P, *It, Path);
      for (unsigned T = 0; T < Threads; ++T)
        if (OnlyThread < 0 || unsigned(OnlyThread) == T) B.PokeMsr(T, uint32_t(Index), Value);
    }
  };
  if (Cpu.contains("msrs")) ApplyMsrs(Cpu["msrs"], "cpu.msrs", -1);
  if (Cpu.contains("thread_msrs")) {
    if (!Cpu["thread_msrs"].is_object()) ThrowProfileError(P, "cpu.thread_msrs", "expected an object of threads");
    for (auto It = Cpu["thread_msrs"].begin(); It != Cpu["thread_msrs"].end(); ++It) {
      uint64_t Thread = ProfileKeyNumber(P, It.key(), "cpu.thread_msrs." + It.key());
      if (Thread >= Threads) ThrowProfileError(P, "cpu.thread_msrs." + It.key(), "no such thread");
      ApplyMsrs(*It, "cpu.thread_msrs." + It.key(), int(Thread));
    }
  }
  (void)PerCore;
}

void Board::SetCurrentThread(unsigned Thread) {
  if (Thread >= Threads) {
    Fault("switch to thread " + std::to_string(Thread) + " beyond the " + std::to_string(Threads) + " threads");
    return;
  }
  Current = Thread;
}

// ---- CPUID -------------------------------------------------------------------------------

void Board::SetCpuid(uint32_t Leaf, int64_t Subleaf, CpuidValue Value) { CpuidTable[{Leaf, Subleaf}] = Value; }

CpuidValue Board::Cpuid(uint32_t Leaf, int64_t Subleaf) const {
  if (Subleaf < 0) {
    auto It = CpuidTable.find({Leaf, -1});
    if (It != CpuidTable.end()) return It->second;
    It = CpuidTable.find({Leaf, 0});
    return It != CpuidTable.end() ? It->second : CpuidValue{};
  }
  auto It = CpuidTable.find({Leaf, Subleaf});
  if (It != CpuidTable.end()) return It->second;
  It = CpuidTable.find({Leaf, -1});
  return It != CpuidTable.end() ? It->second : CpuidValue{};
}

// ---- MSRs -----------------------------------------------------------------------------------

void Board::DefineMsr(uint32_t Index, MsrModel Model, uint64_t PowerOn) {
  size_t Slots = Model.Scope == MsrScope::Thread ? Threads : Model.Scope == MsrScope::Core ? Threads / PerCore : 1;
  Msrs[Index] = std::move(Model);
  MsrValues[Index].assign(Slots, PowerOn);
}

MsrModel* Board::Msr(uint32_t Index) {
  auto It = Msrs.find(Index);
  return It == Msrs.end() ? nullptr : &It->second;
}

size_t Board::MsrSlot(const MsrModel& M, unsigned Thread) const {
  switch (M.Scope) {
    case MsrScope::Thread:
      return Thread;
    case MsrScope::Core:
      return Thread / PerCore;
    case MsrScope::Package:
      return 0;
  }
  return 0;
}

uint64_t Board::PeekMsr(unsigned Thread, uint32_t Index) const {
  auto It = Msrs.find(Index);
  if (It == Msrs.end() || Thread >= Threads) return 0;
  return MsrValues.at(Index)[MsrSlot(It->second, Thread)];
}

void Board::PokeMsr(unsigned Thread, uint32_t Index, uint64_t Value) {
  auto It = Msrs.find(Index);
  if (It == Msrs.end() || Thread >= Threads) return;
  MsrValues[Index][MsrSlot(It->second, Thread)] = Value;
}

uint64_t Board::ReadMsr(uint32_t Index) {
  auto It = Msrs.find(Index);
  if (It == Msrs.end()) {
    Fault("rdmsr of unmodelled MSR " + Hex(Index) + " on thread " + std::to_string(Current));
    return 0;
  }
  uint64_t Stored = MsrValues[Index][MsrSlot(It->second, Current)];
  if (It->second.OnRead) return It->second.OnRead(*this, Current, Stored);
  return Stored;
}

void Board::WriteMsr(uint32_t Index, uint64_t Value) {
  auto It = Msrs.find(Index);
  if (It == Msrs.end()) {
    Fault("wrmsr of unmodelled MSR " + Hex(Index) + " on thread " + std::to_string(Current));
    return;
  }
  MsrModel& M = It->second;
  if (M.WriteFaults) {
    Fault("wrmsr of read-only MSR " + Hex(Index) + " on thread " + std::to_string(Current));
    return;
  }
  uint64_t& Stored = MsrValues[Index][MsrSlot(M, Current)];
  uint64_t Keep = M.ReadOnlyMask;
  if (M.LockBit >= 0 && ((Stored >> M.LockBit) & 1)) Keep |= M.LockedMask | (1ull << M.LockBit);
  Stored = (Stored & Keep) | (Value & ~Keep);
  Written[Current].insert(Index);
  MsrLog.push_back({Current, Index, Stored});
  if (M.OnWrite) M.OnWrite(*this, Current, Stored);
}

// ---- PCI configuration ------------------------------------------------------------------------

uint32_t Board::PciRead(PciAddress Where, uint32_t Offset, unsigned Width) const {
  auto It = Pci.find(Where);
  if (It == Pci.end()) return Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;  // no device answers
  uint32_t Value = 0;
  for (unsigned I = 0; I < Width; ++I)
    if (Offset + I < 4096) Value |= uint32_t(It->second[Offset + I]) << (8 * I);
  return Value;
}

void Board::PciWrite(PciAddress Where, uint32_t Offset, unsigned Width, uint32_t Value) {
  auto It = Pci.find(Where);
  if (It == Pci.end()) {
    Fault("PCI configuration write to absent function " + std::to_string(Where.Bus) + ":" +
          std::to_string(Where.Device) + "." + std::to_string(Where.Function));
    return;
  }
  for (unsigned I = 0; I < Width; ++I)
    if (Offset + I < 4096) It->second[Offset + I] = uint8_t(Value >> (8 * I));
}

uint32_t Board::PciExBase() const { return PciRead({0, 0, 0}, 0x60, 4) & 0xFC000000u; }
uint32_t Board::MchBar() const { return PciRead({0, 0, 0}, 0x48, 4) & ~1u; }
uint16_t Board::AcpiIoBase() const { return uint16_t(PciRead({0, 31, 0}, 0x40, 2) & 0xFFFC); }

// ---- MMIO ---------------------------------------------------------------------------------------

void Board::DefineMmio32(uint64_t Address, uint32_t Value) { Mmio[Address & ~3ull] = Value; }

bool Board::MmioKnown(uint64_t Address) const { return Mmio.count(Address & ~3ull) != 0; }

void Board::AddMmioDevice(MmioDevice Device) { MmioDevices.push_back(std::move(Device)); }

static bool EcamHit(uint32_t Base, uint64_t Address) {
  return Base != 0 && Address >= Base && Address < uint64_t(Base) + kEcamSize;
}

uint64_t Board::PeekMmio(uint64_t Address, unsigned Width) const {
  uint64_t Value = 0;
  for (unsigned I = 0; I < Width; ++I) {
    auto It = Mmio.find((Address + I) & ~3ull);
    if (It != Mmio.end()) Value |= uint64_t((It->second >> (8 * ((Address + I) & 3))) & 0xFF) << (8 * I);
  }
  return Value;
}

void Board::PokeMmio(uint64_t Address, unsigned Width, uint64_t Value) {
  for (unsigned I = 0; I < Width; ++I) {
    uint64_t Dword = (Address + I) & ~3ull;
    unsigned Shift = unsigned(8 * ((Address + I) & 3));
    uint32_t& R = Mmio[Dword];
    R = (R & ~(0xFFu << Shift)) | (uint32_t((Value >> (8 * I)) & 0xFF) << Shift);
  }
}

uint64_t Board::ReadMmio(uint64_t Address, unsigned Width) {
  for (auto& D : MmioDevices)
    if (Address >= D.Base && Address + Width <= D.Base + D.Size) return D.Read(*this, Address, Width);
  uint32_t Ecam = PciExBase();
  if (EcamHit(Ecam, Address)) {
    uint64_t Off = Address - Ecam;
    PciAddress Where{uint8_t(Off >> 20), uint8_t((Off >> 15) & 0x1F), uint8_t((Off >> 12) & 7)};
    uint32_t Reg = uint32_t(Off & 0xFFF);
    if (Width == 8) return PciRead(Where, Reg, 4) | (uint64_t(PciRead(Where, Reg + 4, 4)) << 32);
    return PciRead(Where, Reg, Width);
  }
  for (unsigned I = 0; I < Width; ++I)
    if (!MmioKnown(Address + I)) {
      Fault("read" + std::to_string(8 * Width) + " of unmodelled MMIO address " + Hex(Address));
      return ~0ull >> (64 - 8 * Width);
    }
  return PeekMmio(Address, Width);
}

void Board::WriteMmio(uint64_t Address, unsigned Width, uint64_t Value) {
  for (auto& D : MmioDevices)
    if (Address >= D.Base && Address + Width <= D.Base + D.Size) {
      D.Write(*this, Address, Width, Value);
      return;
    }
  uint32_t Ecam = PciExBase();
  if (EcamHit(Ecam, Address)) {
    uint64_t Off = Address - Ecam;
    PciAddress Where{uint8_t(Off >> 20), uint8_t((Off >> 15) & 0x1F), uint8_t((Off >> 12) & 7)};
    uint32_t Reg = uint32_t(Off & 0xFFF);
    if (Width == 8) {
      PciWrite(Where, Reg, 4, uint32_t(Value));
      PciWrite(Where, Reg + 4, 4, uint32_t(Value >> 32));
    } else {
      PciWrite(Where, Reg, Width, uint32_t(Value));
    }
    return;
  }
  for (unsigned I = 0; I < Width; ++I)
    if (!MmioKnown(Address + I)) {
      Fault("write" + std::to_string(8 * Width) + " of unmodelled MMIO address " + Hex(Address));
      return;
    }
  PokeMmio(Address, Width, Value);
  for (unsigned I = 0; I < Width; I += 4) MmioWritten.insert((Address + I) & ~3ull);
}

std::map<uint64_t, uint32_t> Board::MmioWrittenValues() const {
  std::map<uint64_t, uint32_t> Values;
  for (uint64_t A : MmioWritten) Values[A] = Mmio.at(A);
  return Values;
}

const volatile uint8_t* Board::PhysicalToPointer(uint64_t Address) {
  if (Physical) {
    if (const volatile uint8_t* P = Physical(Address)) return P;
  }
  Fault("pointer access to unmapped physical address " + Hex(Address));
  return nullptr;
}

// ---- I/O ports ----------------------------------------------------------------------------------

void Board::AddIoDevice(uint16_t Port, IoDevice Device) { IoDevices[Port] = std::move(Device); }

uint32_t Board::PmTimerValue() const {
  unsigned __int128 Ticks = (unsigned __int128)Clock * 3579545u / 1000000000u;
  return uint32_t(Ticks) & 0xFFFFFF;
}

uint32_t Board::ReadPort(uint16_t Port, unsigned Width) {
  if (Port == 0xCF8 && Width == 4) return PciConfigAddress;
  if (Port >= 0xCFC && Port + Width <= 0xD00) {
    if (!(PciConfigAddress & 0x80000000u)) return ~0u >> (32 - 8 * Width);
    PciAddress Where{uint8_t(PciConfigAddress >> 16), uint8_t((PciConfigAddress >> 11) & 0x1F),
                     uint8_t((PciConfigAddress >> 8) & 7)};
    return PciRead(Where, (PciConfigAddress & 0xFC) + (Port - 0xCFC), Width);
  }
  uint16_t Acpi = AcpiIoBase();
  if (Acpi != 0 && Port == Acpi + 8 && Width == 4) {
    uint32_t Value = PmTimerValue();
    ++PmTimerReads;
    Clock += PmTimerReadCostNs;
    return Value;
  }
  auto It = IoDevices.find(Port);
  if (It != IoDevices.end() && It->second.Read) return It->second.Read(*this, Port, Width);
  if (Acpi == 0 && Port == 8 && Width == 4) {
    // Recorded once: a stall reads it over and over. The read takes its time like any port read.
    if (AbsentPmTimerReads++ == 0)
      Fault("in32 from port 0x8 where the PM timer would be: the ACPI base (0:31.0 register 0x40) is 0");
    Clock += PmTimerReadCostNs;
    return ~0u;
  }
  Fault("in" + std::to_string(8 * Width) + " from unmodelled port " + Hex(Port));
  return ~0u >> (32 - 8 * Width);
}

void Board::WritePort(uint16_t Port, unsigned Width, uint32_t Value) {
  IoLog.push_back({Port, Width, Value});
  if (Port == 0xCF8 && Width == 4) {
    PciConfigAddress = Value;
    return;
  }
  if (Port >= 0xCFC && Port + Width <= 0xD00) {
    if (!(PciConfigAddress & 0x80000000u)) return;
    PciAddress Where{uint8_t(PciConfigAddress >> 16), uint8_t((PciConfigAddress >> 11) & 0x1F),
                     uint8_t((PciConfigAddress >> 8) & 7)};
    PciWrite(Where, (PciConfigAddress & 0xFC) + (Port - 0xCFC), Width, Value);
    return;
  }
  auto It = IoDevices.find(Port);
  if (It != IoDevices.end() && It->second.Write) {
    It->second.Write(*this, Port, Width, Value);
    return;
  }
  Fault("out" + std::to_string(8 * Width) + " to unmodelled port " + Hex(Port));
}

void Board::Fault(const std::string& What) { FaultLog.push_back(What); }

}  // namespace sim
