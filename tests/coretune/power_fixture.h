// Fixture for the power-limit, C-state, thermal and lock steps: the default
// board with the driver state as start-up leaves it, and the processor globals
// each test names set by hand instead of discovered.
#pragma once

#include <string>
#include <vector>

#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "sim/board/pcu_mailbox.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {

class PowerFixture : public CoreTuneFixture {
 protected:
  void Start(const std::string& Overrides = "{}") {
    BootWith(Overrides);
    PrepareDriverState();
    gCoreTune.PowerUnitsPerWatt = 8;
    gCoreTune.PolicyPowerDivisor = 1;
    gCoreTune.PolicyRevision = Policy().Protocol->Revision;
    Nvs()->CpuSignature = 0x306C3;
  }

  void SetPart(uint16_t Tdp, uint16_t MinPower = 0, uint16_t MaxPower = 0) {
    gCoreTune.PackageTdp = Tdp;
    gCoreTune.PackageMinPower = MinPower;
    gCoreTune.PackageMaxPower = MaxPower;
  }

  template <class Fn>
  void Run(Fn&& F) {
    AsDriver(std::forward<Fn>(F));
  }

  PmPowerLimitSettings& Limits() { return *Policy().PowerLimits; }
  PmPolicyConfig& Config() { return *Policy().Config; }
  sim::PcuMailbox& Mailbox() {
    sim::PcuMailbox* M = sim::FindPcuMailbox(Board());
    if (M == nullptr) throw std::logic_error("the board has no PCU mailbox");
    return *M;
  }

  uint64_t MchBar() { return Board().MchBar(); }
  uint32_t Mmio(uint32_t Offset) { return uint32_t(Board().PeekMmio(MchBar() + Offset, 4)); }
  void SetMmio(uint32_t Offset, uint32_t Value) { Board().PokeMmio(MchBar() + Offset, 4, Value); }

  bool Written(uint32_t Index, unsigned Thread = 0) { return Board().MsrsWritten(Thread).count(Index) != 0; }

  // Resume-script entries as (opcode, address) in recording order.
  std::vector<std::pair<uint16_t, uint64_t>> ScriptEntries() {
    std::vector<std::pair<uint16_t, uint64_t>> List;
    for (const sim::BootScriptEntry& E : BootScript().Entries) List.push_back({E.Opcode, E.Address});
    return List;
  }
};

}  // namespace coretune_test
