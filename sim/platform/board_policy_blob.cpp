/*
 * Packs a profile's policy into one flat, checksummed byte image. The structure is filled first,
 * then copied to bytes, and the CRC of everything after the header is written into the header
 * last.
 */
#include "sim/platform/board_policy_blob.h"

#include <cstring>

#include "interfaces/boardpolicy/board_policy_blob.h"
#include "sim/core/core.h"

namespace sim {

std::vector<uint8_t> MakeBoardPolicyBlob(const PolicyConfig& P, const std::optional<SystemAgentPolicyConfig>& Sa) {
  // Zeroing everything first means that, without a system agent policy, the Sa record stays zero
  // and Present reads 0.
  BoardPolicyBlob B{};
  B.Header.Signature = BoardPolicyBlobSignature;
  B.Header.Version = BoardPolicyBlobVersion;
  B.Header.Size = sizeof B;
  B.Pm.Revision = P.Revision;
  B.Pm.ResumeSwSmiValue = P.Settings.ResumeSwSmiValue;
  B.Pm.AdjustSign = P.Settings.AdjustSign;
  B.Pm.AdjustMagnitude = P.Settings.AdjustMagnitude;
  B.Pm.Command09Mode = P.Settings.Command09Mode;
  B.Pm.Mailbox27Setting = P.Settings.Mailbox27Setting;
  B.Pm.LockSettings = P.LockSettings;
  // The length comes from the blob's field, so the source array must hold at least that many
  // bytes.
  std::memcpy(B.Pm.TurboRatioLimits, P.TurboRatioLimits.data(), sizeof B.Pm.TurboRatioLimits);
  B.Pm.PackageCStateLimit = P.Settings.PackageCStateLimit;
  B.Pm.PowerValueUnit = P.Settings.PowerValueUnit;
  std::memcpy(B.Pm.CStateLatencyUnit, P.Settings.CStateLatencyUnit, sizeof B.Pm.CStateLatencyUnit);
  std::memcpy(B.Pm.CStateLatency, P.Settings.CStateLatency, sizeof B.Pm.CStateLatency);
  B.FunctionEnables = P.FunctionEnables;
  B.CustomRatios = P.CustomRatios;
  B.PowerLimits = P.PowerLimits;
  B.CtdpSettings = P.CtdpSettings;
  B.ThermalSettings = P.ThermalSettings;
  if (Sa) {
    B.Sa.Present = 1;
    B.Sa.Revision = Sa->Revision;
    B.Sa.Graphics = Sa->GraphicsConfig ? 1 : 0;
    B.Sa.VbtAddress = Sa->VbtAddress;
    B.Sa.VbtSize = Sa->VbtSize;
  }
  std::vector<uint8_t> Bytes(sizeof B);
  std::memcpy(Bytes.data(), &B, sizeof B);
  // The sum starts after the header, so storing it in the header does not alter the bytes it
  // covers. A policy field changed after this point would make it stale.
  uint32_t Crc = Crc32(Bytes.data() + sizeof B.Header, sizeof B - sizeof B.Header);
  std::memcpy(Bytes.data() + offsetof(BoardPolicyBlobHeader, Crc32), &Crc, sizeof Crc);
  return Bytes;
}

}  // namespace sim
