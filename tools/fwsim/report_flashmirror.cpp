// The "flashmirror" section: the request the region-mirror caller found, each
// region's outcome and what the mirror decided for it, the part's
// identification, the markers, the message, the BMC traffic, the request
// stores after the boot and whether the flash write path was left closed.
// Decisions are read from what the platform saw.
#include <algorithm>
#include <optional>

#include "interfaces/flashmirror/backup_regions.h"
#include "interfaces/flashmirror/backup_variables.h"
#include "interfaces/flashmirror/pch_spi.h"
#include "interfaces/framework/cpu_io.h"
#include "sim/board/flash_contents.h"
#include "sim/board/registers.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/bmc.h"
#include "sim/platform/boot_message.h"
#include "sim/platform/pch_spi.h"
#include "tools/fwsim/region_mirror_caller.h"
#include "tools/fwsim/report.h"

namespace fwsim {

namespace {

constexpr uint32_t kBlock = kMirrorBlock;
constexpr uint32_t kSector = sim::FlashContents::kSectorSize;  // the part's erase sector
constexpr uint64_t kFirstMarker = MarkerBlockAddress + FirstBlockMarkerOffset;
constexpr uint64_t kLastMarker = MarkerBlockAddress + LastRegionMarkerOffset;
// The protected range the mirror leaves alone.
constexpr unsigned kRangeLeftOpen = 2;
constexpr unsigned kProtectedRangeReadProtect = 15;
constexpr BitField kPartBlockProtect{4, 2};  // the part's status register
// The variable MTRR the mirror changes covers the 16 MiB window from here.
constexpr uint64_t kFlashMtrrBase = 0xFF000000;

// The part as the memory-mapped window below 4 GiB shows it. Only the bytes
// compared are read: a copy of the whole part would cost more than the rest
// of the boot. They are peeked, so that looking changes nothing the next boot
// reads.
struct FlashWindow {
  explicit FlashWindow(const sim::FlashContents& C) : Contents(C), Base(sim::kFlashWindowTop - C.Size()) {}
  uint8_t At(uint64_t Address) const { return Address >= Base ? Contents.At(uint32_t(Address - Base)) : uint8_t(0xFF); }
  // Length bytes from Address; below the part the window reads 0xFF.
  void Read(uint64_t Address, uint8_t* Out, uint32_t Length) const {
    uint32_t Below = Address >= Base ? 0 : uint32_t(std::min<uint64_t>(Base - Address, Length));
    std::fill_n(Out, Below, uint8_t(0xFF));
    if (Below < Length) Contents.Peek(uint32_t(Address + Below - Base), Out + Below, Length - Below);
  }
  const sim::FlashContents& Contents;
  const uint64_t Base;
};

// The request the driver acts on: the variable when it holds one byte (a longer
// one does not fit its one-byte read, so the CMOS copy is read instead), else
// the CMOS bytes when both signatures are there and the driver can reach them
// (it reads CMOS through the CPU I/O protocol).
unsigned RequestAsRead(const Json& Seen, bool CmosReachable) {
  const Json& Variable = Seen["variable"];
  if (!Variable.is_null()) {
    const std::string& Data = Variable["data"].get_ref<const std::string&>();
    if (Data.empty()) return NoBackupRequest;
    if (Data.size() == 2) return unsigned(std::stoul(Data, nullptr, 16));
  }
  const Json& Cmos = Seen["cmos"];
  if (!CmosReachable || Cmos.is_null() || Cmos[sim::Hex(kCmosSignatureLowIndex)] != sim::Hex(kCmosSignatureLow) ||
      Cmos[sim::Hex(kCmosSignatureHighIndex)] != sim::Hex(kCmosSignatureHigh))
    return NoBackupRequest;
  return unsigned(std::stoul(Cmos[sim::Hex(kCmosValueIndex)].get<std::string>(), nullptr, 16));
}

// Whether a driver's LocateProtocol finds Guid on this platform.
bool Locatable(sim::FirmwareCore& Core, const EFI_GUID& Guid) {
  for (const EFI_GUID& A : Core.AbsentProtocols)
    if (GuidEquals(A, Guid)) return false;
  return Core.Find(Guid) != nullptr;
}

// Flash linear address a command reached: BIOS-region offsets through the
// table's BiosStartOffset as the controller found it.
uint64_t LinearOf(const sim::SpiExecuteRecord& E) {
  return E.SpiRegionType == SpiRegionBios ? E.BiosStartOffset + E.Address : E.Address;
}

bool IsErase(const sim::SpiExecuteRecord& E) {
  return E.Operation == sim::SpiOperationEraseSector || E.Operation == sim::SpiOperationEraseBlock;
}

// Identification as the controller saw it: the tables offered to Init, the ID
// read, and whether the driver went on to use the accepted table (any command
// after the ID read that is not another probe).
Json ProbeReport(sim::PchSpiController* Spi, const sim::SpiFlashPart& Part, std::string& Text) {
  Json P = {{"init_calls", 0}, {"accepted_table", nullptr}, {"part_id", nullptr}, {"part_accepted", false},
            {"bios_start_offset", nullptr}, {"bios_size", nullptr}};
  if (Spi == nullptr || Spi->InitLog.empty()) {
    if (Spi != nullptr) Text += "    probe: not run in this boot\n";
    return P;
  }
  P["init_calls"] = Spi->InitLog.size();
  // Every probe offers the list's tables from its first, so a table's entry is
  // its place among the distinct tables in the order they were first offered.
  size_t Accepted = Spi->InitLog.size();
  std::vector<const SpiInitTable*> Offered;
  for (size_t I = 0; I < Spi->InitLog.size(); ++I) {
    const sim::SpiInitRecord& R = Spi->InitLog[I];
    auto It = std::find(Offered.begin(), Offered.end(), R.Table);
    if (It == Offered.end()) It = Offered.insert(Offered.end(), R.Table);
    if (!EFI_ERROR(R.Status)) Accepted = I, P["accepted_table"] = size_t(It - Offered.begin());
  }
  if (Accepted == Spi->InitLog.size()) {
    Text += "    probe: Init refused all " + std::to_string(Spi->InitLog.size()) + " tables offered\n";
    return P;
  }
  const sim::SpiInitRecord& Table = Spi->InitLog[Accepted];
  P["bios_size"] = sim::Hex(Table.BiosSize);
  size_t Id = Spi->Log.size();
  for (size_t I = Table.ExecutesBefore; I < Spi->Log.size() && Id == Spi->Log.size(); ++I)
    if (Spi->Log[I].Operation == sim::SpiOperationJedecId && Spi->Log[I].Status == EFI_SUCCESS) Id = I;
  bool LaterInit = Accepted + 1 < Spi->InitLog.size();
  if (Id != Spi->Log.size()) {
    P["part_id"] = sim::Hex(Part.JedecId());
    if (Id + 1 < Spi->Log.size() && !LaterInit) {
      P["part_accepted"] = true;
      P["bios_start_offset"] = sim::Hex(Spi->Log[Id + 1].BiosStartOffset);
    }
  }
  Text += "    probe: table " + P["accepted_table"].dump() + " accepted by Init, part " +
          (P["part_id"].is_null() ? std::string("not read") : P["part_id"].get<std::string>()) +
          (P["part_accepted"].get<bool>()
               ? ", identified; BIOS start offset " + P["bios_start_offset"].get<std::string>() + " (BIOS size " +
                     P["bios_size"].get<std::string>() + ")"
               : ", not identified")
          + "\n";
  return P;
}

// One region's copy as the platform saw it: the program commands that reached
// its backup, and which of its blocks match the primary.
struct RegionCopy {
  unsigned Blocks = 0, Programs = 0;  // blocks programmed at least once, program commands
  unsigned Erases = 0;                // erase commands the controller accepted for the backup
  std::vector<unsigned> BlockPrograms;
  std::vector<bool> BlockMatches;
  bool Identical = true;
};

RegionCopy CompareRegion(const BackupRegionEntry& Entry, const sim::PchSpiController* Spi, const FlashWindow& Window) {
  const uint64_t Source = Entry.Source.Address, Destination = Entry.Destination.Address;
  const uint32_t Size = Entry.Source.Size;
  RegionCopy C;
  C.BlockPrograms.assign(Size / kBlock, 0);
  if (Spi)
    for (auto& E : Spi->Log) {
      if (E.SpiRegionType != SpiRegionBios || E.Status != EFI_SUCCESS) continue;
      uint64_t Address = kBiosRegionWindow + E.Address;
      if (Address < Destination || Address >= Destination + Size) continue;
      if (IsErase(E)) ++C.Erases;
      if (E.Operation != sim::SpiOperationProgram) continue;
      ++C.Programs;
      if (C.BlockPrograms[(Address - Destination) / kBlock]++ == 0) ++C.Blocks;
    }
  std::vector<uint8_t> Primary(kBlock), Backup(kBlock);
  for (uint64_t Block = 0; Block < Size / kBlock; ++Block) {
    const uint64_t BlockDestination = Destination + Block * kBlock;
    Window.Read(Source + Block * kBlock, Primary.data(), kBlock);
    Window.Read(BlockDestination, Backup.data(), kBlock);
    // The markers are the mirror's own bytes, no copy of the primary's.
    for (uint64_t Marker : {kFirstMarker, kLastMarker})
      if (Marker >= BlockDestination && Marker < BlockDestination + kBlock)
        Backup[Marker - BlockDestination] = Primary[Marker - BlockDestination];
    // A block with a byte that senses differently from read to read equals nothing.
    bool Same = Primary == Backup && !Window.Contents.UnstableIn(uint32_t(BlockDestination - Window.Base), kBlock);
    C.Identical = C.Identical && Same;
    C.BlockMatches.push_back(Same);
  }
  return C;
}

// What the flow decided for one region, read from what the platform saw: the
// backup's contents against the primary (the flow's own verify, markers left
// out), the marker bytes, and the erase and program commands that reached the
// controller in this boot. A backup that was already right counts only when
// this boot wrote it: the driver always erases and programs every block.
struct RegionVerdict {
  std::string Status;
  std::optional<uint64_t> FailedAt;  // the first block that did not verify, or the marker byte
  std::string Why;                   // the cause, where the status alone does not say it
  std::string Cause;                 // why a marker did not read back
};

// Why the marker at Address (window) reads Value instead of 0x01, from the SMM
// requests the handler served: markers go through it and nothing else.
std::string MarkerCause(const sim::PchSpiController* Spi, uint64_t Address, uint8_t Value) {
  if (Spi == nullptr) return "no SPI controller";
  const uint64_t Linear = Address - MarkerLinearBase;
  for (const auto& Seen : Spi->SmmLog)
    if (Seen.Address == Linear && Seen.DataByteCount == 1) {
      if (Seen.Status != EFI_SUCCESS) return "the SMM handler's program failed (" + sim::Hex(Seen.Status) + ")";
      return "programmed through the SMM handler, reads " + sim::Hex(Value) + ": a bit did not program";
    }
  if (!Spi->HandlerPresent) return "no SMM handler served the marker's request";
  return "never posted: the driver found no SMM request record";
}

// Why a block did not verify: a sector of it never took an erase, or a byte of
// it never took a program, or both did and it still reads back wrong.
std::string BlockFailure(const sim::PchSpiController* Spi, uint64_t WindowBase, uint64_t Block) {
  std::vector<bool> Erased(kBlock / kSector, false), Programmed(kBlock, false);
  if (Spi)
    for (const sim::SpiExecuteRecord& E : Spi->Log) {
      if (E.Status != EFI_SUCCESS) continue;
      uint64_t At = WindowBase + LinearOf(E);
      if (IsErase(E)) {
        uint64_t Span = E.Operation == sim::SpiOperationEraseBlock ? kBlock : kSector;
        for (uint64_t A = At & ~(Span - 1); A < (At & ~(Span - 1)) + Span; A += kSector)
          if (A >= Block && A < Block + kBlock) Erased[(A - Block) / kSector] = true;
      } else if (E.Operation == sim::SpiOperationProgram) {
        for (uint64_t A = At; A < At + E.DataByteCount; ++A)
          if (A >= Block && A < Block + kBlock) Programmed[A - Block] = true;
      }
    }
  for (bool Sector : Erased)
    if (!Sector) return "erase-failed";
  for (bool Byte : Programmed)
    if (!Byte) return "program-failed";
  return "verify-failed";
}

bool IsWrite(const sim::SpiExecuteRecord& E) { return IsErase(E) || E.Operation == sim::SpiOperationProgram; }

std::optional<unsigned> RegionOf(uint64_t WindowAddress) {
  // The last marker lies in region 0's first backup block but is written after region 3.
  if (WindowAddress == kLastMarker) return BackupRegionCount - 1;
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    const BackupRegion& D = BackupRegionTable[I].Destination;
    if (WindowAddress >= D.Address && WindowAddress < D.Address + D.Size) return I;
  }
  return std::nullopt;
}

// The region a power cut ended the flow in: the one the last erase or program
// was for. A status write carries no address; when it follows the last block of
// a region whose copy is complete, the flow was past that region.
unsigned RegionCutIn(const sim::PchSpiController& Spi, const std::vector<bool>& Complete, const FlashWindow& Window,
                     std::string& Why) {
  const sim::SpiExecuteRecord& Last = Spi.Log.back();
  size_t L = Spi.Log.size();
  while (L > 0 && !IsWrite(Spi.Log[L - 1])) --L;
  if (L == 0) {
    Why = "the power was cut before the first erase";
    return 0;
  }
  uint64_t At = Window.Base + LinearOf(Spi.Log[L - 1]);
  unsigned Region = RegionOf(At).value_or(0);
  bool OnTheWrite = L == Spi.Log.size();
  Why = std::string("the power was cut at ") + (OnTheWrite ? (IsErase(Last) ? "an erase" : "a program") + (" of " + sim::Hex(At))
                                                            : "a status write after the write of " + sim::Hex(At));
  if (!OnTheWrite && At != kLastMarker && Region + 1 < BackupRegionCount && Complete[Region]) {
    Why += ", with region " + std::to_string(Region) + "'s copy complete";
    return Region + 1;
  }
  return Region;
}

// The allocation an injected fault made fail inside ProcessBackupRequest, or null.
const sim::FailedAllocation* FailedMirrorAllocation(sim::FirmwareCore& Core, const RegionMirrorCaller& Caller) {
  const auto& F = Core.InjectedFailure;
  if (!F || F->Owner != "FlashMirrorDxe" || F->Sequence <= Caller.AllocationsBefore ||
      F->Sequence > Caller.AllocationsAfter)
    return nullptr;
  return &*F;
}

// The region's copy as the platform checks it: the first block that does not
// match or that this boot did not write, or its marker.
RegionVerdict CheckRegion(unsigned I, const RegionCopy& Copy, const sim::PchSpiController* Spi,
                          const FlashWindow& Window) {
  const BackupRegion& D = BackupRegionTable[I].Destination;
  // A marker that did not read back yields to a block of the region that failed.
  std::optional<RegionVerdict> Marker;
  for (size_t K = 0; K < Copy.BlockMatches.size(); ++K) {
    uint64_t Block = D.Address + K * kBlock;
    if (!Copy.BlockMatches[K] || Copy.BlockPrograms[K] == 0) {
      RegionVerdict V{BlockFailure(Spi, Window.Base, Block), Block, "", ""};
      if (Copy.BlockMatches[K]) V.Why = "the backup already matched, but this boot did not write the block";
      return V;
    }
    if (Block == MarkerBlockAddress && Window.At(kFirstMarker) != MarkerValue && !Marker)
      Marker = RegionVerdict{"marker-failed", kFirstMarker, "", MarkerCause(Spi, kFirstMarker, Window.At(kFirstMarker))};
  }
  if (Marker) return *Marker;
  if (D.Address == LastRegionDestination && Window.At(kLastMarker) != MarkerValue)
    return {"marker-failed", kLastMarker, "", MarkerCause(Spi, kLastMarker, Window.At(kLastMarker))};
  return {"verified", std::nullopt, "", ""};
}

std::vector<RegionVerdict> RegionVerdicts(BootContext& Ctx, const RegionMirrorCaller& Caller,
                                          const std::vector<RegionCopy>& Copies, const FlashWindow& Window) {
  std::vector<RegionVerdict> V(BackupRegionCount);
  sim::FirmwareCore& Core = Ctx.P.Core();
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  if (RequestAsRead(Caller.RequestSeen, Locatable(Core, EFI_CPU_IO_PROTOCOL_GUID)) != MirrorNow) {
    for (auto& R : V) R.Status = "not-requested";
    return V;
  }
  std::vector<RegionVerdict> Checked;
  std::vector<bool> Complete;
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    Checked.push_back(CheckRegion(I, Copies[I], Spi, Window));
    // A marker that did not read back ends nothing: the copy is complete and the later regions follow.
    Complete.push_back(Checked.back().Status == "verified" || Checked.back().Status == "marker-failed");
  }
  std::optional<unsigned> CutIn;
  std::string CutWhy;
  if (Spi && Spi->PowerCut && !Spi->Log.empty()) CutIn = RegionCutIn(*Spi, Complete, Window, CutWhy);
  const sim::FailedAllocation* NoMemory = FailedMirrorAllocation(Core, Caller);
  bool Stopped = false;
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    RegionVerdict& R = V[I];
    if (Stopped) {
      R.Status = CutIn ? "not-reached" : "skipped";
      continue;
    }
    Stopped = true;
    if (CutIn == I) {
      R = {"interrupted", std::nullopt, CutWhy, ""};
    } else if (!Locatable(Core, PCH_SPI_PROTOCOL_GUID)) {
      // The flow gives up on a region before its first block without the SPI protocol.
      R.Status = "no-spi-protocol";
    } else if (NoMemory && Copies[I].Programs == 0 && Copies[I].Erases == 0) {
      R = {"allocation-failed", std::nullopt,
           "allocation " + std::to_string(NoMemory->Sequence) + " of the boot (" + std::to_string(NoMemory->Size) +
               " bytes) failed inside ProcessBackupRequest before this region's first flash command",
           ""};
    } else if (NoMemory && !Complete[I]) {
      R = {"unknown", std::nullopt,
           "allocation " + std::to_string(NoMemory->Sequence) +
               " of the boot failed inside ProcessBackupRequest while this region was being written; the platform "
               "cannot tell which step stopped",
           ""};
    } else {
      R = Checked[I];
      Stopped = !Complete[I];
    }
  }
  return V;
}

// The command the power failed inside in this boot, if it did.
const sim::SpiFlashCommand* CutCommand(const sim::SpiFlashPart& Part) {
  if (!Part.CutInside || Part.Log().empty() || !Part.Log().back().Cut) return nullptr;
  return &Part.Log().back();
}

const char* CommandName(uint8_t Opcode) {
  return Opcode == sim::SpiOpEraseSector ? "erase" : Opcode == sim::SpiOpProgram ? "program" : "status-write";
}

// The caller's calls and how the boot ended.
Json CallsReport(BootContext& Ctx, const RegionMirrorCaller& Caller, const sim::PchSpiController* Spi,
                 std::string& Text) {
  const Json& Seen = Caller.RequestSeen;
  Json R;
  R["request_seen"] = Seen;
  R["process_status"] = Caller.ProcessReturned ? Json(StatusText(Caller.ProcessStatus)) : Json(nullptr);
  R["finish_status"] = Caller.FinishReturned ? Json(StatusText(Caller.FinishStatus)) : Json(nullptr);
  R["power_cut"] = Spi && Spi->PowerCut;
  R["reset"] = Ctx.P.ResetRequested() && !(Spi && Spi->PowerCut);
  Text += "  flash mirror: request variable " +
          (Seen["variable"].is_null() ? std::string("absent") : Seen["variable"]["data"].get<std::string>()) +
          ", CMOS 0x51 " +
          (Seen["cmos"].is_null() ? std::string("-") : Seen["cmos"][sim::Hex(kCmosValueIndex)].get<std::string>()) +
          "\n";
  return R;
}

// Each region: its copy, block by block, and the mirror's verdict.
Json RegionsReport(BootContext& Ctx, const RegionMirrorCaller& Caller, const FlashWindow& Window, std::string& Text) {
  const sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  std::vector<RegionCopy> Copies;
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    const BackupRegionEntry& E = BackupRegionTable[I];
    Copies.push_back(CompareRegion(E, Spi, Window));
    const RegionCopy& C = Copies.back();
    Text += "    region " + std::to_string(I) + " " + sim::Hex(E.Source.Address) + " -> " +
            sim::Hex(E.Destination.Address) + ": " + std::to_string(C.Blocks) + " of " +
            std::to_string(E.Source.Size / kBlock) + " blocks programmed (" + std::to_string(C.Programs) +
            " programs), backup " + (C.Identical ? "matches" : "differs from") + " primary\n";
  }
  std::vector<RegionVerdict> Verdicts = RegionVerdicts(Ctx, Caller, Copies, Window);
  Json Regions = Json::array();
  Text += "    mirror status:";
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    const BackupRegionEntry& E = BackupRegionTable[I];
    const RegionCopy& C = Copies[I];
    const RegionVerdict& V = Verdicts[I];
    Json PerBlock = Json::array();
    for (size_t K = 0; K < C.BlockMatches.size(); ++K)
      PerBlock.push_back({{"programs", C.BlockPrograms[K]}, {"matches_primary", bool(C.BlockMatches[K])}});
    Regions.push_back({{"source", sim::Hex(E.Source.Address)},
                       {"destination", sim::Hex(E.Destination.Address)},
                       {"size", sim::Hex(E.Source.Size)},
                       {"blocks_programmed", C.Blocks},
                       {"block_programs", C.Programs},
                       {"backup_matches_primary", C.Identical},
                       {"status", V.Status},
                       {"failed_at", V.FailedAt ? Json(sim::Hex(*V.FailedAt)) : Json(nullptr)},
                       {"blocks", PerBlock}});
    if (!V.Cause.empty()) Regions.back()["cause"] = V.Cause;
    if (!V.Why.empty()) Regions.back()["why"] = V.Why;
    Text += std::string(I ? "," : "") + " region " + std::to_string(I) + " " + V.Status +
            (V.FailedAt ? " at " + sim::Hex(*V.FailedAt) : std::string()) +
            (V.Cause.empty() ? std::string() : " (" + V.Cause + ")");
  }
  Text += "\n";
  for (unsigned I = 0; I < BackupRegionCount; ++I)
    if (!Verdicts[I].Why.empty()) Text += "    region " + std::to_string(I) + ": " + Verdicts[I].Why + "\n";
  return Regions;
}

// The part's size and place, and the bytes a cut erase left half-erased.
Json PartReport(const FlashWindow& Window, std::string& Text) {
  Json Part = {{"size", sim::Hex(Window.Contents.Size())}, {"window_base", sim::Hex(Window.Base)}};
  const auto& Unstable = Window.Contents.Unstable();
  if (Unstable.empty()) return Part;
  uint64_t First = Window.Base + Unstable.begin()->first;
  Part["unstable_bytes"] = Unstable.size();
  Part["first_unstable"] = sim::Hex(First);
  Text += "    " + std::to_string(Unstable.size()) + " unstable byte" + (Unstable.size() == 1 ? "" : "s") +
          " half-erased by a cut erase, the first at " + sim::Hex(First) + "\n";
  return Part;
}

Json MarkersReport(const FlashWindow& Window, std::string& Text) {
  Text += "    markers " + sim::Hex(FirstBlockMarker) + " " + sim::Hex(Window.At(kFirstMarker)) + ", " +
          sim::Hex(LastRegionMarker) + " " + sim::Hex(Window.At(kLastMarker)) + "\n";
  return {{sim::Hex(FirstBlockMarker), sim::Hex(Window.At(kFirstMarker))},
          {sim::Hex(LastRegionMarker), sim::Hex(Window.At(kLastMarker))}};
}

Json MessagesReport(BootContext& Ctx, std::string& Text) {
  Json Messages = Json::array();
  if (sim::BootMessageConsole* C = sim::FindBootMessageConsole(Ctx.P))
    for (auto& M : C->Messages) {
      Messages.push_back(sim::FromU16(M));
      Text += "    message: \"" + sim::FromU16(M) + "\"\n";
    }
  return Messages;
}

// The IPMI requests and the front-panel state, when the board has a BMC.
void BmcReport(BootContext& Ctx, Json& R) {
  Json Ipmi = Json::array();
  if (sim::Bmc* Bmc = sim::FindBmc(Ctx.P)) {
    for (auto& Q : Bmc->Log)
      Ipmi.push_back({{"netfn", sim::Hex(Q.NetFunction)}, {"lun", Q.Lun}, {"command", sim::Hex(Q.Command)},
                      {"data", HexBytes(Q.Data)}});
    R["front_panel_disables"] = sim::Hex(Bmc->FrontPanelDisables);
  }
  R["ipmi_requests"] = Ipmi;
}

Json AfterBootReport(BootContext& Ctx) {
  sim::FirmwareCore& Core = Ctx.P.Core();
  return {{"UpdateBackupBIOSImage", VariableValue(Core, "UpdateBackupBIOSImage", BACKUP_REQUEST_VARIABLE_GUID)},
          {"BIOSBootIdentify", VariableValue(Core, "BIOSBootIdentify", BIOS_BOOT_IDENTIFY_VARIABLE_GUID)},
          {"cmos", CmosRequestBytes(Ctx.P.TheBoard())}};
}

// The memory type the variable MTRRs give the flash window ("none" when none covers it).
std::string FlashMtrrType(sim::Board& B) {
  std::string Type = "none";
  uint64_t Count = GetField(B.PeekMsr(0, sim::IA32_MTRRCAP), sim::MTRRCAP_VARIABLE_COUNT);
  for (uint32_t N = 0; N < Count && N < sim::VARIABLE_MTRR_PAIRS; ++N) {
    uint64_t Base = B.PeekMsr(0, sim::IA32_MTRR_PHYSBASE0 + 2 * N);
    uint64_t Memory = GetField(Base, sim::MTRR_TYPE);
    if ((Base & ~FieldMask(sim::MTRR_BASE_IGNORED)) == kFlashMtrrBase)
      Type = Memory == sim::MTRR_TYPE_WRITE_PROTECT ? "write-protect"
             : Memory == sim::MTRR_TYPE_UNCACHEABLE ? "uncacheable"
                                                    : sim::Hex(Memory);
  }
  return Type;
}

// A protected range as a posture checker decodes it: the flash linear
// addresses it covers and what it protects against.
Json ProtectedRangeJson(unsigned N, uint32_t Value) {
  uint64_t Base = GetField(Value, sim::PROTECTED_RANGE_BASE) << 12;
  uint64_t Limit = GetField(Value, sim::PROTECTED_RANGE_LIMIT) << 12 | 0xFFF;
  return {{"register", "PR" + std::to_string(N)},
          {"value", sim::Hex(Value)},
          {"write_protect", BitIsSet(Value, sim::PROTECTED_RANGE_WRITE_PROTECT)},
          {"read_protect", BitIsSet(Value, kProtectedRangeReadProtect)},
          {"base", sim::Hex(Base)},
          {"limit", sim::Hex(Limit)}};
}

Json PostureJson(const FlashPosture& F) {
  Json Ranges = Json::array();
  for (unsigned I = 0; I < sim::PROTECTED_RANGE_COUNT; ++I) Ranges.push_back(ProtectedRangeJson(I, F.ProtectedRange[I]));
  return {{"bios_write_enable", BitIsSet(F.BiosControl, sim::BIOS_CONTROL_WRITE_ENABLE)},
          {"bios_lock_enable", BitIsSet(F.BiosControl, sim::BIOS_CONTROL_LOCK_ENABLE)},
          {"smm_bios_write_protect", BitIsSet(F.BiosControl, sim::BIOS_CONTROL_SMM_WRITE_PROTECT)},
          {"configuration_lockdown", F.LockedDown},
          {"block_protect", GetField(F.PartStatus, kPartBlockProtect)},
          {"protected_ranges", Ranges}};
}

// What good practice wants of each bit once the firmware hands over: writes
// only from SMM, the configuration locked down, the part's protection on.
const Json& GoodPractice() {
  static const Json Good = {{"bios_write_enable", false},
                            {"bios_lock_enable", true},
                            {"smm_bios_write_protect", true},
                            {"configuration_lockdown", true},
                            {"block_protect", "not 0"}};
  return Good;
}

// The mirror's effects on what others had set: ranges that now write-protect
// the flash's first 4 KiB, and front-panel buttons enabled again.
Json SideEffects(const FlashPosture& Before, const FlashPosture& After, std::optional<uint8_t> PanelBefore,
                 sim::Platform& P) {
  Json Effects = Json::array();
  std::string Ranges;
  for (unsigned I = 0; I < sim::PROTECTED_RANGE_COUNT; ++I) {
    uint32_t Was = Before.ProtectedRange[I], Is = After.ProtectedRange[I];
    bool CoversFirst = BitIsSet(Is, sim::PROTECTED_RANGE_WRITE_PROTECT) && GetField(Is, sim::PROTECTED_RANGE_BASE) == 0 &&
                       GetField(Is, sim::PROTECTED_RANGE_LIMIT) == 0;
    if (Was != Is && CoversFirst)
      Ranges += (Ranges.empty() ? "PR" : ", PR") + std::to_string(I) + " (was " + sim::Hex(Was) + ")";
  }
  if (!Ranges.empty())
    Effects.push_back(Ranges + " now write-protect 0x0-0xFFF: the mirror set the enable bit of ranges that were empty");
  if (sim::Bmc* Bmc = sim::FindBmc(P); Bmc && PanelBefore) {
    uint8_t Dropped = uint8_t(*PanelBefore & ~Bmc->FrontPanelDisables);
    if (Dropped)
      Effects.push_back("front-panel buttons re-enabled over the BMC's earlier setting: disables " +
                        sim::Hex(*PanelBefore) + " before, " + sim::Hex(Bmc->FrontPanelDisables) + " after");
  }
  return Effects;
}

// The write path as the boot left it. It was opened when the controller
// accepted an erase; under a lockdown that refused every write it was not.
Json WriteWindowReport(BootContext& Ctx, sim::SpiFlashBlock& Flash, const sim::PchSpiController* Spi,
                       const RegionMirrorCaller& Caller, std::string& Text) {
  sim::Board& B = Ctx.P.TheBoard();
  bool WriteEnable = BitIsSet(Flash.BiosControl(B), sim::BIOS_CONTROL_WRITE_ENABLE);
  Json Ranges = Json::array();
  bool RangesClosed = true;
  for (unsigned I = 0; I < sim::PROTECTED_RANGE_COUNT; ++I) {
    Ranges.push_back(sim::Hex(Flash.ProtectedRange[I]));
    if (I != kRangeLeftOpen)
      RangesClosed = RangesClosed && BitIsSet(Flash.ProtectedRange[I], sim::PROTECTED_RANGE_WRITE_PROTECT);
  }
  std::string MtrrType = FlashMtrrType(B);
  bool Closed = !WriteEnable && RangesClosed && MtrrType != "uncacheable";
  bool Opened = false;
  if (Spi)
    for (auto& E : Spi->Log) Opened = Opened || (IsErase(E) && E.Status == EFI_SUCCESS);
  FlashPosture After = ReadFlashPosture(B);
  Json Posture = {{"before_mirror", PostureJson(Caller.Before)},
                  {"after_mirror", PostureJson(After)},
                  {"good_practice", GoodPractice()}};
  Text += std::string("    write path ") + (!Opened ? "not opened" : Closed ? "closed again" : "LEFT OPEN") +
          ": BIOS write enable " + (WriteEnable ? "set" : "clear") + ", protected ranges 0, 1, 3, 4 " +
          (RangesClosed ? "enabled" : "not all enabled") + ", flash MTRR " + MtrrType + "\n";
  const Json& A = Posture["after_mirror"];
  std::string Below;
  for (const char* Bit : {"bios_lock_enable", "smm_bios_write_protect", "configuration_lockdown"})
    if (A[Bit] != true) Below += std::string(Below.empty() ? "" : ", ") + Bit + " clear";
  if (A["bios_write_enable"] == true) Below += std::string(Below.empty() ? "" : ", ") + "bios_write_enable set";
  if (A["block_protect"] == 0) Below += std::string(Below.empty() ? "" : ", ") + "part block protect 0";
  Text += "    flash protection after the boot: " + (Below.empty() ? std::string("as good practice asks") : "below good practice: " + Below) + "\n";
  return {{"opened", Opened},
          {"bios_write_enable", WriteEnable},
          {"protected_ranges", Ranges},
          {"flash_mtrr", MtrrType},
          {"closed", Closed},
          {"posture", Posture}};
}

}  // namespace

void FillFlashMirrorReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  sim::Board& B = Ctx.P.TheBoard();
  sim::SpiFlashBlock* Flash = sim::FindSpiFlash(B);
  const RegionMirrorCaller* Caller = Ctx.P.Find<RegionMirrorCaller>();
  if (Flash == nullptr || Caller == nullptr || !Caller->Called) return;
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  const FlashWindow Window(Flash->Part->Contents());

  Json R = CallsReport(Ctx, *Caller, Spi, Text);
  R["regions"] = RegionsReport(Ctx, *Caller, Window, Text);
  R["part"] = PartReport(Window, Text);
  R["probe"] = ProbeReport(Spi, *Flash->Part, Text);
  R["markers"] = MarkersReport(Window, Text);
  R["messages"] = MessagesReport(Ctx, Text);
  BmcReport(Ctx, R);
  R["after_boot"] = AfterBootReport(Ctx);
  R["write_window"] = WriteWindowReport(Ctx, *Flash, Spi, *Caller, Text);
  Json Effects = SideEffects(Caller->Before, ReadFlashPosture(B), Caller->PanelBefore, Ctx.P);
  if (!Effects.empty()) R["side_effects"] = Effects;
  for (const Json& E : Effects) Text += "    side effect: " + E.get<std::string>() + "\n";
  R["counts"] = {{"flash_commands", unsigned(Flash->Part->CommandCount())},
                 {"smis", Spi ? Spi->Smis : 0},
                 {"cache_flushes", B.CacheFlushes - Caller->FlushesBefore}};
  if (const sim::SpiFlashCommand* Cut = CutCommand(*Flash->Part)) {
    const auto& Inside = *Flash->Part->CutInside;
    bool Addressed = Cut->Opcode != sim::SpiOpWriteStatus;
    R["power_cut_inside"] = {{"command", Inside.Command},
                             {"progress", Inside.Progress},
                             {"seed", Inside.Seed},
                             {"opcode", CommandName(Cut->Opcode)},
                             {"address", Addressed ? Json(sim::Hex(Window.Base + Cut->Address)) : Json(nullptr)}};
    Text += "    POWER CUT inside flash command " + std::to_string(Inside.Command) + ", " + CommandName(Cut->Opcode) +
            (Addressed ? " at " + sim::Hex(Window.Base + Cut->Address) : std::string()) + ", " +
            std::to_string(Inside.Progress) + "% done\n";
  } else if (R["power_cut"].get<bool>()) {
    Text += "    POWER CUT after flash command " + std::to_string(Flash->Part->WriteCommands) + "\n";
  }
  Boot["flashmirror"] = R;
}

}  // namespace fwsim
