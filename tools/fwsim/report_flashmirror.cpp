// The "flashmirror" section: plays the platform component that calls
// RegionMirrorProtocol (ProcessBackupRequest, then FinishBackupRequest) in every
// boot, and reports the request it found, each region's outcome, the markers,
// the message, the BMC traffic, the request stores after the boot and whether
// the flash write path was left closed.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "interfaces/flashmirror/backup_regions.h"
#include "interfaces/flashmirror/backup_variables.h"
#include "interfaces/flashmirror/pch_spi.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "sim/board/cmos.h"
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
  const std::vector<uint8_t> Bytes = Flash->Part->Image();
  uint64_t WindowBase = kWindowTop - Bytes.size();
  auto At = [&](uint64_t Address) { return Address >= WindowBase ? Bytes[Address - WindowBase] : uint8_t(0xFF); };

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
    for (uint64_t Block = 0; Block < Size / kBlock; ++Block) {
      bool Same = true;
      for (uint64_t Off = Block * kBlock; Off < (Block + 1) * kBlock && Same; ++Off) {
        uint64_t D = Destination + Off;
        if (D == kFirstMarker || D == kLastMarker) continue;
        Same = At(Source + Off) == At(D);
      }
      Identical = Identical && Same;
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
  R["regions"] = Regions;
  R["part"] = {{"size", sim::Hex(Bytes.size())}, {"window_base", sim::Hex(WindowBase)}};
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
  if (R["power_cut"].get<bool>()) Text += "    POWER CUT after flash command " + std::to_string(Flash->Part->WriteCommands) + "\n";
  Boot["flashmirror"] = R;
}

}  // namespace fwsim
