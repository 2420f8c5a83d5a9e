/*
 * Calls the region mirror protocol as an outside component would and records the state around the
 * calls. RunRegionMirrorCaller saves the request, flash posture and counters first, then runs the
 * two protocol calls in order, storing results in a RegionMirrorCaller that it adds to the
 * platform. The other functions read variables, CMOS, flash and power state.
 */
#include "tools/fwsim/region_mirror_caller.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "interfaces/flashmirror/backup_regions.h"
#include "interfaces/flashmirror/backup_variables.h"
#include "interfaces/flashmirror/region_mirror.h"
#include "sim/board/cmos.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/bmc.h"
#include "sim/platform/pch_spi.h"

namespace fwsim {

namespace {

// Progress on a terminal: the region and block being programmed.
void ShowProgress(const sim::SpiExecuteRecord& R) {
  if (R.Operation != sim::SpiOperationProgram || R.SpiRegionType != SpiRegionBios) return;
  // The record's address is relative to the BIOS region, while the table holds window addresses. A
  // write 0x25000 into a destination shows as block 0x25000 / 0x10000 + 1 = 3.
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

FlashPosture ReadFlashPosture(sim::Board& B) {
  FlashPosture F;
  sim::SpiFlashBlock* Flash = sim::FindSpiFlash(B);
  // Without a flash part the posture keeps its zero defaults.
  if (Flash == nullptr) return F;
  F.BiosControl = Flash->BiosControl(B);
  std::copy(std::begin(Flash->ProtectedRange), std::end(Flash->ProtectedRange), F.ProtectedRange);
  F.LockedDown = Flash->LockedDown;
  F.PartStatus = Flash->Part->ReadStatus();
  return F;
}

bool PowerWasCut(sim::Platform& P) {
  sim::PchSpiController* Spi = sim::FindPchSpi(P);
  return Spi != nullptr && Spi->PowerCut;
}

void RunRegionMirrorCaller(BootContext& Ctx) {
  sim::FirmwareCore& Core = Ctx.P.Core();
  auto& Caller = Ctx.P.Add(std::make_unique<RegionMirrorCaller>());
  // Taken before the calls, which may change the request, and kept even when the protocol is
  // absent.
  Caller.RequestSeen = {{"variable", VariableValue(Core, "UpdateBackupBIOSImage", BACKUP_REQUEST_VARIABLE_GUID)},
                        {"cmos", CmosRequestBytes(Ctx.P.TheBoard())}};
  auto* Mirror = static_cast<RegionMirrorProtocol*>(Core.Find(REGION_MIRROR_PROTOCOL_GUID));
  if (Mirror == nullptr) return;
  Caller.Called = true;
  Caller.FlushesBefore = Ctx.P.TheBoard().CacheFlushes;
  Caller.Before = ReadFlashPosture(Ctx.P.TheBoard());
  if (sim::Bmc* Bmc = sim::FindBmc(Ctx.P)) Caller.PanelBefore = Bmc->FrontPanelDisables;
  sim::PchSpiController* Spi = sim::FindPchSpi(Ctx.P);
  bool Terminal = isatty(STDERR_FILENO);
  if (Spi && Terminal) Spi->OnExecute = ShowProgress;
  // The two counts bracket ProcessBackupRequest alone; nothing that allocates from the pool may be
  // added between them.
  Caller.AllocationsBefore = Core.AllocationCount();
  // If a reset ends the boot inside the call, ProcessReturned is false and ProcessStatus keeps its
  // initial EFI_ABORTED.
  Caller.ProcessReturned = Ctx.P.RunAs("platform", [&] { Caller.ProcessStatus = Mirror->ProcessBackupRequest(); });
  Caller.AllocationsAfter = Core.AllocationCount();
  if (Spi) Spi->OnExecute = nullptr;
  // Blanks the progress line with 40 spaces and returns the cursor to its start.
  if (Terminal) std::fprintf(stderr, "\r%40s\r", "");
  // After a reset the boot is over, so the second call is not made.
  if (Caller.ProcessReturned)
    Caller.FinishReturned = Ctx.P.RunAs("platform", [&] { Caller.FinishStatus = Mirror->FinishBackupRequest(); });
}

}  // namespace fwsim
