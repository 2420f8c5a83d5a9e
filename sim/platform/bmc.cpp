/*
 * Answers IPMI requests sent through the transport protocol. A request that passes the argument
 * check is logged, matched by network function and command, and answered with a completion code
 * and any data, cut to the caller's buffer. The button disables are a reference into the board's
 * persistent state, so a set command also changes what later boots read.
 */
#include "sim/platform/bmc.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint8_t kInvalidCommand = 0xC1;
constexpr uint8_t kRequestLength = 0xC7;
constexpr uint8_t kFrontPanelCapabilities = 0xF0;  // every button may be disabled

EFI_STATUS EFIAPI SendIpmiCommand(IpmiTransportProtocol* This, uint8_t NetFunction, uint8_t Lun, uint8_t Command,
                                  uint8_t* RequestData, uint8_t RequestDataSize, uint8_t* ResponseData,
                                  uint8_t* ResponseDataSize) {
  // Protocol is the first member of Record, so the interface pointer is also the record's address;
  // moving it would break this cast.
  Bmc& B = *reinterpret_cast<Bmc::Record*>(This)->Owner;
  if (ResponseDataSize == nullptr || (RequestDataSize != 0 && RequestData == nullptr)) return EFI_INVALID_PARAMETER;
  IpmiRequest R{NetFunction, Lun, Command, {}, *ResponseDataSize};
  if (RequestDataSize) R.Data.assign(RequestData, RequestData + RequestDataSize);
  B.Log.push_back(R);

  // The reply unless a branch below replaces it. A refused command shows only in this completion
  // code; the call itself still returns EFI_SUCCESS.
  std::vector<uint8_t> Response{kInvalidCommand};
  if (NetFunction == IPMI_NETFN_CHASSIS && Command == IPMI_CHASSIS_SET_FRONT_PANEL_ENABLES) {
    if (RequestDataSize != 1) {
      Response = {kRequestLength};
    } else {
      B.FrontPanelDisables = RequestData[0] & 0x0F;
      B.DisablesHistory.push_back(B.FrontPanelDisables);
      Response = {0x00};
    }
  } else if (NetFunction == IPMI_NETFN_CHASSIS && Command == IPMI_CHASSIS_GET_STATUS) {
    Response = {0x00, 0x01, 0x00, 0x00};
    // The disables fill the low four bits: 0x05 is reported as 0xF5.
    if (B.ReportsFrontPanel) Response.push_back(uint8_t(kFrontPanelCapabilities | B.FrontPanelDisables));
  }
  if (ResponseData == nullptr) return EFI_INVALID_PARAMETER;
  // A short buffer receives the start of the response.
  size_t Copied = std::min<size_t>(*ResponseDataSize, Response.size());
  std::copy(Response.begin(), Response.begin() + Copied, ResponseData);
  *ResponseDataSize = uint8_t(Copied);
  return EFI_SUCCESS;
}

}  // namespace

Bmc* FindBmc(Platform& P) { return P.Find<Bmc>(); }

namespace {

// Seeds the disables from the profile only while the persistent PoweredOn flag is clear; later
// boots keep the stored value.
BmcPersistent& PoweredOn(Platform& P, const BmcConfig& Config) {
  BmcPersistent& Nv = P.TheBoard().Persistent().Bmc;
  if (!Nv.PoweredOn) {
    Nv.PoweredOn = true;
    Nv.FrontPanelDisables = Config.FrontPanelDisables;
  }
  return Nv;
}

}  // namespace

Bmc::Bmc(Platform& P, const BmcConfig& Config)
    : FrontPanelDisables(PoweredOn(P, Config).FrontPanelDisables), ReportsFrontPanel(Config.ReportsFrontPanel) {
  Interface.Protocol.SendIpmiCommand = SendIpmiCommand;
  Interface.Owner = this;
  P.Core().InstallPlatformProtocol(IPMI_TRANSPORT_PROTOCOL_GUID, &Interface.Protocol);
}

}  // namespace sim
