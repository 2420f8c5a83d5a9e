#include "tools/fwsim/region_mirror_caller.h"

#include <unistd.h>

#include <cstdio>

#include "interfaces/flashmirror/backup_regions.h"
#include "interfaces/flashmirror/backup_variables.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "sim/board/cmos.h"
#include "sim/platform/pch_spi.h"

namespace fwsim {

namespace {

// Progress on a terminal: the region and block being programmed.
void ShowProgress(const sim::SpiExecuteRecord& R) {
  if (R.Operation != sim::SpiOperationProgram || R.SpiRegionType != SpiRegionBios) return;
  uint64_t Address = kBiosRegionWindow + R.Address;
  for (unsigned I = 0; I < BackupRegionCount; ++I) {
    const BackupRegion& D = BackupRegionTable[I].Destination;
    if (Address >= D.Address && Address < D.Address + D.Size)
      std::fprintf(stderr, "\rmirroring region %u, block %u of %u ", I,
                   unsigned((Address - D.Address) / kMirrorBlock) + 1, D.Size / kMirrorBlock);
  }
}

}  // namespace

Json VariableValue(sim::FirmwareCore& Core, const char* Name, const EFI_GUID& Guid) {
  auto& Vars = Core.Nv().Variables;
  auto It = Vars.find(sim::VariableKey{sim::ToU16(Name), Guid});
  if (It == Vars.end()) return nullptr;
  return {{"attributes", sim::Hex(It->second.Attributes)}, {"data", HexBytes(It->second.Data)}};
}

Json CmosRequestBytes(sim::Board& B) {
  uint8_t* Bank = sim::ExtendedCmos(B);
  if (Bank == nullptr) return nullptr;
  Json Bytes = Json::object();
  for (uint8_t Index : {kCmosSignatureLowIndex, kCmosValueIndex, kCmosSignatureHighIndex})
    Bytes[sim::Hex(Index)] = sim::Hex(Bank[Index]);
  return Bytes;
}

void RunRegionMirrorCaller(BootContext& Ctx) {
  sim::FirmwareCore& Core = Ctx.P.Core();
  auto& Caller = Ctx.P.Add(std::make_unique<RegionMirrorCaller>());
  Caller.RequestSeen = {{"variable", VariableValue(Core, "UpdateBackupBIOSImage", BACKUP_REQUEST_VARIABLE_GUID)},
                        {"cmos", CmosRequestBytes(Ctx.P.TheBoard())}};
  auto* Mirror = static_cast<RegionMirrorProtocol*>(Core.Find(REGION_MIRROR_PROTOCOL_GUID));
  if (Mirror == nullptr) return;
  Caller.Called = true;
  Caller.FlushesBefore = Ctx.P.TheBoard().CacheFlushes;
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  bool Terminal = isatty(STDERR_FILENO);
  if (Spi && Terminal) Spi->OnExecute = ShowProgress;
  Caller.ProcessReturned = Ctx.P.RunAs("platform", [&] { Caller.ProcessStatus = Mirror->ProcessBackupRequest(); });
  if (Spi) Spi->OnExecute = nullptr;
  if (Terminal) std::fprintf(stderr, "\r%40s\r", "");
  if (Caller.ProcessReturned)
    Caller.FinishReturned = Ctx.P.RunAs("platform", [&] { Caller.FinishStatus = Mirror->FinishBackupRequest(); });
}

}  // namespace fwsim
