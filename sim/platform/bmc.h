// The board management controller behind IpmiTransportProtocol: it logs every
// request, keeps the front-panel button disables (Set Front Panel Button
// Enables) and reports them in Get Chassis Status. Responses start with the
// completion code. The BMC is not reset with the host: the disables live in the
// machine's persistent state, taken from the profile at first power-on.
#pragma once

#include <cstdint>
#include <vector>

#include "interfaces/flashmirror/ipmi_transport.h"
#include "sim/platform/platform.h"

namespace sim {

struct IpmiRequest {
  uint8_t NetFunction, Lun, Command;
  std::vector<uint8_t> Data;
  uint8_t ResponseBufferSize;
};

struct Bmc : PlatformComponent {
  Bmc(Platform& P, const BmcConfig& Config);  // publishes the protocol
  struct Record {
    IpmiTransportProtocol Protocol;
    Bmc* Owner;
  } Interface{};
  uint8_t& FrontPanelDisables;           // bits 3:0: standby, diagnostic, reset, power-off disabled
  bool ReportsFrontPanel = true;         // Get Chassis Status carries the front-panel byte
  std::vector<IpmiRequest> Log;          // this boot's requests
  std::vector<uint8_t> DisablesHistory;  // value after each Set Front Panel Button Enables of this boot
};

Bmc* FindBmc(Platform& P);

}  // namespace sim
