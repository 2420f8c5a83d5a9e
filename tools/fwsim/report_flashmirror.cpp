// The "flashmirror" section: plays the platform component that calls
// RegionMirrorProtocol (ProcessBackupRequest, then FinishBackupRequest) in every
// boot, and reports the request it found, each region's outcome and what the
// mirror decided for it, the part's identification, the markers, the message,
// the BMC traffic, the request stores after the boot and whether the flash
// write path was left closed. Decisions are read from what the platform saw.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "interfaces/flashmirror/backup_regions.h"
#include "interfaces/flashmirror/backup_variables.h"
#include "interfaces/flashmirror/pch_spi.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "sim/board/cmos.h"
#include "sim/board/flash_contents.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/bmc.h"
#include "sim/platform/boot_message.h"
#include "sim/platform/pch_spi.h"
#include "tools/fwsim/flashmirror_options.h"
#include "tools/fwsim/report.h"

namespace fwsim {

int RequestedBoots = 0;
std::string FlashImageOut;

namespace {

constexpr uint64_t kWindowTop = 0x100000000ull;
constexpr uint32_t kBlock = 0x10000;  // the mirror copies and verifies 64 KiB at a time
constexpr uint32_t kSector = sim::FlashContents::kSectorSize;  // the part's erase sector
constexpr uint64_t kFirstMarker = MarkerBlockAddress + FirstBlockMarkerOffset;
constexpr uint64_t kLastMarker = MarkerBlockAddress + LastRegionMarkerOffset;

// What the caller saw in this boot (the section runs after the hook).
struct CallerRun {
  int Boot = 0;
  bool Called = false;
  Json RequestSeen;
  EFI_STATUS ProcessStatus = EFI_ABORTED, FinishStatus = EFI_ABORTED;
  bool ProcessReturned = false, FinishReturned = false;
  uint64_t FlushesBefore = 0;
};
CallerRun gRun;

std::string HexBytes(const std::vector<uint8_t>& Bytes) {
  std::string S;
  char B[3];
  for (uint8_t V : Bytes) std::snprintf(B, sizeof B, "%02X", V), S += B;
  return S;
}

Json VariableValue(sim::FirmwareCore& Core, const char* Name, const EFI_GUID& Guid) {
  auto& Vars = Core.Nv().Variables;
  auto It = Vars.find(sim::VariableKey{sim::ToU16(Name), Guid});
  if (It == Vars.end()) return nullptr;
  return {{"attributes", sim::Hex(It->second.Attributes)}, {"data", HexBytes(It->second.Data)}};
}

Json CmosRequestBytes(sim::Board& B) {
  uint8_t* Bank = sim::ExtendedCmos(B);
  if (Bank == nullptr) return nullptr;
  return {{"0x50", sim::Hex(Bank[0x50])}, {"0x51", sim::Hex(Bank[0x51])}, {"0x52", sim::Hex(Bank[0x52])}};
}

// Progress on a terminal: the region and block being programmed.
void ShowProgress(const sim::SpiExecuteRecord& R) {
  if (R.Operation != sim::SpiOperationProgram || R.SpiRegionType != SpiRegionBios) return;
  uint64_t Address = 0xFF400000ull + R.Address;
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    const BackupRegion& D = BackupRegionTable[I].Destination;
    if (Address >= D.Address && Address < D.Address + D.Size)
      std::fprintf(stderr, "\rmirroring region %u, block %u of %u ", I, unsigned((Address - D.Address) / kBlock) + 1,
                   D.Size / kBlock);
  }
}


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
  if (Cmos.is_null() || Cmos["0x50"] != sim::Hex(0x55) || Cmos["0x52"] != sim::Hex(0xAA)) return NoBackupRequest;
  return unsigned(std::stoul(Cmos["0x51"].get<std::string>(), nullptr, 16));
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

std::vector<RegionVerdict> RegionVerdicts(BootContext& Ctx, const std::vector<std::vector<bool>>& BlockMatches,
                                          uint64_t WindowBase, uint8_t FirstMarker, uint8_t LastMarker) {
  std::vector<RegionVerdict> V(BackupRegionCount);
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  if (RequestAsRead(gRun.RequestSeen) != MirrorNow) {
    for (auto& R : V) R.Status = "not-requested";
    return V;
  }
  // A power cut ends the flow inside the region the last command was for.
  std::optional<unsigned> CutIn;
  if (Spi && Spi->PowerCut && !Spi->Log.empty()) {
    uint64_t At = WindowBase + LinearOf(Spi->Log.back());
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
    for (size_t K = 0; K < BlockMatches[I].size(); ++K) {
      uint64_t Block = D.Address + K * kBlock;
      if (!BlockMatches[I][K]) {
        R.Status = BlockFailure(Spi, WindowBase, Block), R.FailedAt = Block, R.Cause.clear();
        break;
      }
      if (Block == MarkerBlockAddress && FirstMarker != MarkerValue)
        R.Status = "marker-failed", R.FailedAt = kFirstMarker, R.Cause = MarkerCause(Spi, kFirstMarker, FirstMarker);
    }
    if (R.Status == "verified" && D.Address == LastRegionDestination && LastMarker != MarkerValue)
      R.Status = "marker-failed", R.FailedAt = kLastMarker, R.Cause = MarkerCause(Spi, kLastMarker, LastMarker);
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

}  // namespace

void RunRegionMirrorCaller(BootContext& Ctx) {
  gRun = CallerRun{};
  gRun.Boot = Ctx.Index;
  sim::FirmwareCore& Core = Ctx.P.Core();
  gRun.RequestSeen = {{"variable", VariableValue(Core, "UpdateBackupBIOSImage", BACKUP_REQUEST_VARIABLE_GUID)},
                      {"cmos", CmosRequestBytes(Ctx.P.TheBoard())}};
  auto* Mirror = static_cast<RegionMirrorProtocol*>(Core.Find(REGION_MIRROR_PROTOCOL_GUID));
  if (Mirror == nullptr) return;
  gRun.Called = true;
  gRun.FlushesBefore = Ctx.P.TheBoard().CacheFlushes;
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  bool Terminal = isatty(STDERR_FILENO);
  if (Spi && Terminal) Spi->OnExecute = ShowProgress;
  gRun.ProcessReturned = Ctx.P.RunAs("platform", [&] { gRun.ProcessStatus = Mirror->ProcessBackupRequest(); });
  if (Spi) Spi->OnExecute = nullptr;
  if (Terminal) std::fprintf(stderr, "\r%40s\r", "");
  if (gRun.ProcessReturned)
    gRun.FinishReturned = Ctx.P.RunAs("platform", [&] { gRun.FinishStatus = Mirror->FinishBackupRequest(); });
}

void FillFlashMirrorReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  sim::Board& B = Ctx.P.TheBoard();
  sim::SpiFlashBlock* Flash = sim::FindSpiFlash(B);
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  if (Flash == nullptr) return;
  if (!FlashImageOut.empty()) {
    auto Save = [&](const std::string& Path) {
      std::ofstream Out(Path, std::ios::binary);
      std::vector<uint8_t> Image = Flash->Part->Image();
      Out.write(reinterpret_cast<const char*>(Image.data()), std::streamsize(Image.size()));
    };
    Save(FlashImageOut);
    // When several boots run, each one's image is kept as well: FILE.boot1, FILE.boot2, ...
    if (Ctx.Index > 1 || Ctx.P.ResetRequested() || RequestedBoots > 1)
      Save(FlashImageOut + ".boot" + std::to_string(Ctx.Index));
  }
  if (!gRun.Called || gRun.Boot != Ctx.Index) return;
  // Only the bytes compared are read: a copy of the whole part would cost more
  // than the rest of the boot. They are peeked, so that looking changes
  // nothing the next boot reads.
  const sim::FlashContents& Contents = Flash->Part->Contents();
  uint64_t WindowBase = kWindowTop - Contents.Size();
  auto At = [&](uint64_t Address) {
    return Address >= WindowBase ? Contents.At(uint32_t(Address - WindowBase)) : uint8_t(0xFF);
  };
  // Length bytes of the memory-mapped window from Address.
  auto ReadWindow = [&](uint64_t Address, uint8_t* Out, uint32_t Length) {
    uint32_t Below = Address >= WindowBase ? 0 : uint32_t(std::min<uint64_t>(WindowBase - Address, Length));
    std::fill_n(Out, Below, uint8_t(0xFF));
    if (Below < Length) Contents.Peek(uint32_t(Address + Below - WindowBase), Out + Below, Length - Below);
  };

  Json R;
  R["request_seen"] = gRun.RequestSeen;
  R["process_status"] = gRun.ProcessReturned ? Json(StatusText(gRun.ProcessStatus)) : Json(nullptr);
  R["finish_status"] = gRun.FinishReturned ? Json(StatusText(gRun.FinishStatus)) : Json(nullptr);
  R["power_cut"] = Spi && Spi->PowerCut;
  R["reset"] = Ctx.P.ResetRequested() && !(Spi && Spi->PowerCut);
  Text += "  flash mirror: request variable " +
          (gRun.RequestSeen["variable"].is_null() ? std::string("absent") : gRun.RequestSeen["variable"]["data"].get<std::string>()) +
          ", CMOS 0x51 " + (gRun.RequestSeen["cmos"].is_null() ? std::string("-") : gRun.RequestSeen["cmos"]["0x51"].get<std::string>()) + "\n";

  Json Regions = Json::array();
  std::vector<std::vector<bool>> BlockMatches(BackupRegionCount);
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    const uint64_t Source = BackupRegionTable[I].Source.Address;
    const uint64_t Destination = BackupRegionTable[I].Destination.Address;
    const uint32_t Size = BackupRegionTable[I].Source.Size;
    unsigned Blocks = 0, Programs = 0;
    std::vector<unsigned> BlockPrograms(Size / kBlock, 0);
    if (Spi)
      for (auto& E : Spi->Log) {
        if (E.Operation != sim::SpiOperationProgram || E.SpiRegionType != SpiRegionBios || E.Status != EFI_SUCCESS) continue;
        uint64_t Address = 0xFF400000ull + E.Address;
        if (Address < Destination || Address >= Destination + Size) continue;
        ++Programs;
        if (BlockPrograms[(Address - Destination) / kBlock]++ == 0) ++Blocks;
      }
    bool Identical = true;
    Json PerBlock = Json::array();
    std::vector<uint8_t> Primary(kBlock), Backup(kBlock);
    for (uint64_t Block = 0; Block < Size / kBlock; ++Block) {
      const uint64_t BlockDestination = Destination + Block * kBlock;
      ReadWindow(Source + Block * kBlock, Primary.data(), kBlock);
      ReadWindow(BlockDestination, Backup.data(), kBlock);
      // The markers are the mirror's own bytes, no copy of the primary's.
      for (uint64_t Marker : {kFirstMarker, kLastMarker})
        if (Marker >= BlockDestination && Marker < BlockDestination + kBlock)
          Backup[Marker - BlockDestination] = Primary[Marker - BlockDestination];
      // A block with a byte that senses differently from read to read equals nothing.
      bool Same = Primary == Backup && !Contents.UnstableIn(uint32_t(BlockDestination - WindowBase), kBlock);
      Identical = Identical && Same;
      BlockMatches[I].push_back(Same);
      PerBlock.push_back({{"programs", BlockPrograms[Block]}, {"matches_primary", Same}});
    }
    Regions.push_back({{"source", sim::Hex(Source)},
                       {"destination", sim::Hex(Destination)},
                       {"size", sim::Hex(Size)},
                       {"blocks_programmed", Blocks},
                       {"block_programs", Programs},
                       {"backup_matches_primary", Identical},
                       {"blocks", PerBlock}});
    Text += "    region " + std::to_string(I) + " " + sim::Hex(Source) + " -> " + sim::Hex(Destination) + ": " +
            std::to_string(Blocks) + " of " + std::to_string(Size / kBlock) + " blocks programmed (" +
            std::to_string(Programs) + " programs), backup " + (Identical ? "matches" : "differs from") +
            " primary\n";
  }
  std::vector<RegionVerdict> Verdicts = RegionVerdicts(Ctx, BlockMatches, WindowBase, At(kFirstMarker), At(kLastMarker));
  Text += "    mirror status:";
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    Json Entry;
    for (auto It = Regions[I].begin(); It != Regions[I].end(); ++It) {
      if (It.key() == "blocks") {
        Entry["status"] = Verdicts[I].Status;
        Entry["failed_at"] = Verdicts[I].FailedAt ? Json(sim::Hex(*Verdicts[I].FailedAt)) : Json(nullptr);
        if (!Verdicts[I].Cause.empty()) Entry["cause"] = Verdicts[I].Cause;
      }
      Entry[It.key()] = It.value();
    }
    Regions[I] = Entry;
    Text += std::string(I ? "," : "") + " region " + std::to_string(I) + " " + Verdicts[I].Status +
            (Verdicts[I].FailedAt ? " at " + sim::Hex(*Verdicts[I].FailedAt) : std::string()) +
            (Verdicts[I].Cause.empty() ? std::string() : " (" + Verdicts[I].Cause + ")");
  }
  Text += "\n";
  R["regions"] = Regions;
  R["part"] = {{"size", sim::Hex(Contents.Size())}, {"window_base", sim::Hex(WindowBase)}};
  if (!Contents.Unstable().empty()) {
    const auto& Unstable = Contents.Unstable();
    R["part"]["unstable_bytes"] = Unstable.size();
    R["part"]["first_unstable"] = sim::Hex(WindowBase + Unstable.begin()->first);
    Text += "    " + std::to_string(Unstable.size()) + " unstable byte" + (Unstable.size() == 1 ? "" : "s") +
            " half-erased by a cut erase, the first at " + sim::Hex(WindowBase + Unstable.begin()->first) + "\n";
  }
  R["probe"] = ProbeReport(Spi, *Flash->Part, Text);
  R["markers"] = {{sim::Hex(FirstBlockMarker), sim::Hex(At(kFirstMarker))},
                  {sim::Hex(LastRegionMarker), sim::Hex(At(kLastMarker))}};
  Text += "    markers " + sim::Hex(FirstBlockMarker) + " " + sim::Hex(At(kFirstMarker)) + ", " +
          sim::Hex(LastRegionMarker) + " " + sim::Hex(At(kLastMarker)) + "\n";

  Json Messages = Json::array();
  if (sim::BootMessageConsole* C = sim::FindBootMessageConsole(Ctx.P))
    for (auto& M : C->Messages) {
      Messages.push_back(sim::FromU16(M));
      Text += "    message: \"" + sim::FromU16(M) + "\"\n";
    }
  R["messages"] = Messages;

  Json Ipmi = Json::array();
  if (sim::Bmc* Bmc = sim::FindBmc(Ctx.P)) {
    for (auto& Q : Bmc->Log)
      Ipmi.push_back({{"netfn", sim::Hex(Q.NetFunction)}, {"lun", Q.Lun}, {"command", sim::Hex(Q.Command)},
                      {"data", HexBytes(Q.Data)}});
    R["front_panel_disables"] = sim::Hex(Bmc->FrontPanelDisables);
  }
  R["ipmi_requests"] = Ipmi;

  sim::FirmwareCore& Core = Ctx.P.Core();
  R["after_boot"] = {{"UpdateBackupBIOSImage", VariableValue(Core, "UpdateBackupBIOSImage", BACKUP_REQUEST_VARIABLE_GUID)},
                     {"BIOSBootIdentify", VariableValue(Core, "BIOSBootIdentify", BIOS_BOOT_IDENTIFY_VARIABLE_GUID)},
                     {"cmos", CmosRequestBytes(B)}};

  // The write path as the boot left it.
  bool WriteEnable = Flash->BiosControl(B) & 1;
  Json Ranges = Json::array();
  bool RangesClosed = true;
  for (unsigned I = 0; I < 5; ++I) {
    Ranges.push_back(sim::Hex(Flash->ProtectedRange[I]));
    if (I != 2) RangesClosed = RangesClosed && (Flash->ProtectedRange[I] >> 31);
  }
  std::string MtrrType = "none";
  uint64_t Count = B.PeekMsr(0, 0xFE) & 0xFF;
  for (uint32_t N = 0; N < Count && N < 10; ++N) {
    uint64_t V = B.PeekMsr(0, 0x200 + 2 * N);
    if ((V & ~0xFull) == 0xFF000000) MtrrType = (V & 0xFF) == 5 ? "write-protect" : (V & 0xFF) == 0 ? "uncacheable" : sim::Hex(V & 0xFF);
  }
  bool Closed = !WriteEnable && RangesClosed && MtrrType != "uncacheable";
  bool Opened = false;
  if (Spi)
    for (auto& E : Spi->Log) Opened = Opened || E.Operation == sim::SpiOperationEraseSector;
  R["write_window"] = {{"opened", Opened},
                       {"bios_write_enable", WriteEnable},
                       {"protected_ranges", Ranges},
                       {"flash_mtrr", MtrrType},
                       {"closed", Closed}};
  Text += std::string("    write path ") + (!Opened ? "not opened" : Closed ? "closed again" : "LEFT OPEN") +
          ": BIOS write enable " + (WriteEnable ? "set" : "clear") + ", protected ranges 0, 1, 3, 4 " +
          (RangesClosed ? "enabled" : "not all enabled") + ", flash MTRR " + MtrrType + "\n";

  unsigned Commands = unsigned(Flash->Part->CommandCount());
  R["counts"] = {{"flash_commands", Commands},
                 {"smis", Spi ? Spi->Smis : 0},
                 {"cache_flushes", B.CacheFlushes - gRun.FlushesBefore}};
  if (const sim::SpiFlashCommand* Cut = CutCommand(*Flash->Part)) {
    const auto& Inside = *Flash->Part->CutInside;
    R["power_cut_inside"] = {{"command", Inside.Command},
                             {"progress", Inside.Progress},
                             {"seed", Inside.Seed},
                             {"opcode", CommandName(Cut->Opcode)},
                             {"address", Cut->Opcode == sim::SpiOpWriteStatus ? Json(nullptr) : Json(sim::Hex(WindowBase + Cut->Address))}};
    Text += "    POWER CUT inside flash command " + std::to_string(Inside.Command) + ", " + CommandName(Cut->Opcode) +
            (Cut->Opcode == sim::SpiOpWriteStatus ? std::string() : " at " + sim::Hex(WindowBase + Cut->Address)) +
            ", " + std::to_string(Inside.Progress) + "% done\n";
  } else if (R["power_cut"].get<bool>()) {
    Text += "    POWER CUT after flash command " + std::to_string(Flash->Part->WriteCommands) + "\n";
  }
  Boot["flashmirror"] = R;
}

}  // namespace fwsim
