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
// the CMOS bytes when both signatures are there.
unsigned RequestAsRead(const Json& Seen) {
  const Json& Variable = Seen["variable"];
  if (!Variable.is_null()) {
    const std::string& Data = Variable["data"].get_ref<const std::string&>();
    if (Data.empty()) return NoBackupRequest;
    if (Data.size() == 2) return unsigned(std::stoul(Data, nullptr, 16));
  }
  const Json& Cmos = Seen["cmos"];
  if (Cmos.is_null() || Cmos[sim::Hex(kCmosSignatureLowIndex)] != sim::Hex(kCmosSignatureLow) ||
      Cmos[sim::Hex(kCmosSignatureHighIndex)] != sim::Hex(kCmosSignatureHigh))
    return NoBackupRequest;
  return unsigned(std::stoul(Cmos[sim::Hex(kCmosValueIndex)].get<std::string>(), nullptr, 16));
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
  // The probe offers the tables in list order, so the accepted one's entry is the
  // count of tables refused just before it in the same attempt.
  size_t Accepted = Spi->InitLog.size();
  unsigned Entry = 0;
  for (size_t I = 0; I < Spi->InitLog.size(); ++I) {
    const sim::SpiInitRecord& R = Spi->InitLog[I];
    bool NewAttempt = I == 0 || !EFI_ERROR(Spi->InitLog[I - 1].Status) || Spi->InitLog[I - 1].ExecutesBefore != R.ExecutesBefore;
    Entry = NewAttempt ? 0 : Entry + 1;
    if (!EFI_ERROR(R.Status)) Accepted = I, P["accepted_table"] = Entry;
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
      if (E.Operation != sim::SpiOperationProgram || E.SpiRegionType != SpiRegionBios || E.Status != EFI_SUCCESS)
        continue;
      uint64_t Address = kBiosRegionWindow + E.Address;
      if (Address < Destination || Address >= Destination + Size) continue;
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
// controller for the first block that does not verify.
struct RegionVerdict {
  std::string Status;
  std::optional<uint64_t> FailedAt;  // the first block that did not verify, or the marker byte
  std::string Cause;                 // why a marker did not read back
};

// Why the marker at Address (window) reads Value instead of 0x01, from the SMM
// requests the handler served: markers go through it and nothing else.
std::string MarkerCause(const sim::PchSpiController* Spi, uint64_t Address, uint8_t Value) {
  if (Spi == nullptr) return "no SPI controller";
  const uint64_t Linear = Address - 0xFF000000ull;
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

std::vector<RegionVerdict> RegionVerdicts(BootContext& Ctx, const Json& RequestSeen,
                                          const std::vector<RegionCopy>& Copies, const FlashWindow& Window) {
  std::vector<RegionVerdict> V(BackupRegionCount);
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  if (RequestAsRead(RequestSeen) != MirrorNow) {
    for (auto& R : V) R.Status = "not-requested";
    return V;
  }
  // A power cut ends the flow inside the region the last command was for.
  std::optional<unsigned> CutIn;
  if (Spi && Spi->PowerCut && !Spi->Log.empty()) {
    uint64_t At = Window.Base + LinearOf(Spi->Log.back());
    CutIn = 0;
    if (At == kLastMarker) CutIn = BackupRegionCount - 1;
    for (unsigned I = 0; I < BackupRegionCount; ++I) {
      const BackupRegion& D = BackupRegionTable[I].Destination;
      if (At >= D.Address && At < D.Address + D.Size) CutIn = I;
    }
  }
  bool Stopped = false;
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    RegionVerdict& R = V[I];
    const BackupRegion& D = BackupRegionTable[I].Destination;
    if (Stopped) {
      R.Status = CutIn ? "not-reached" : "skipped";
      continue;
    }
    if (CutIn == I) {
      R.Status = "interrupted", Stopped = true;
      continue;
    }
    // The flow gives up on a region before its first block without the SPI protocol.
    if (Ctx.P.Core().Find(PCH_SPI_PROTOCOL_GUID) == nullptr) {
      R.Status = "no-spi-protocol", Stopped = true;
      continue;
    }
    R.Status = "verified";
    for (size_t K = 0; K < Copies[I].BlockMatches.size(); ++K) {
      uint64_t Block = D.Address + K * kBlock;
      if (!Copies[I].BlockMatches[K]) {
        R.Status = BlockFailure(Spi, Window.Base, Block), R.FailedAt = Block, R.Cause.clear();
        break;
      }
      if (Block == MarkerBlockAddress && Window.At(kFirstMarker) != MarkerValue)
        R.Status = "marker-failed", R.FailedAt = kFirstMarker,
        R.Cause = MarkerCause(Spi, kFirstMarker, Window.At(kFirstMarker));
    }
    if (R.Status == "verified" && D.Address == LastRegionDestination && Window.At(kLastMarker) != MarkerValue)
      R.Status = "marker-failed", R.FailedAt = kLastMarker, R.Cause = MarkerCause(Spi, kLastMarker, Window.At(kLastMarker));
    // A marker that did not read back ends nothing: the later regions are copied all the same.
    Stopped = R.Status != "verified" && R.Status != "marker-failed";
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
  std::vector<RegionVerdict> Verdicts = RegionVerdicts(Ctx, Caller.RequestSeen, Copies, Window);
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
    Text += std::string(I ? "," : "") + " region " + std::to_string(I) + " " + V.Status +
            (V.FailedAt ? " at " + sim::Hex(*V.FailedAt) : std::string()) +
            (V.Cause.empty() ? std::string() : " (" + V.Cause + ")");
  }
  Text += "\n";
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

// The write path as the boot left it.
Json WriteWindowReport(BootContext& Ctx, sim::SpiFlashBlock& Flash, const sim::PchSpiController* Spi,
                       std::string& Text) {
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
    for (auto& E : Spi->Log) Opened = Opened || E.Operation == sim::SpiOperationEraseSector;
  Text += std::string("    write path ") + (!Opened ? "not opened" : Closed ? "closed again" : "LEFT OPEN") +
          ": BIOS write enable " + (WriteEnable ? "set" : "clear") + ", protected ranges 0, 1, 3, 4 " +
          (RangesClosed ? "enabled" : "not all enabled") + ", flash MTRR " + MtrrType + "\n";
  return {{"opened", Opened},
          {"bios_write_enable", WriteEnable},
          {"protected_ranges", Ranges},
          {"flash_mtrr", MtrrType},
          {"closed", Closed}};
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
  R["write_window"] = WriteWindowReport(Ctx, *Flash, Spi, Text);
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
