// The "coretune" start-up figures: entry status, PmFeatureFlags by name, the
// processor globals, the PmNvsArea bytes, the policy as it stands after the
// boot (with the driver's write-backs), the driver's protocols and the S3
// boot script of every recorder.
#include <cstdio>

#include "coretune/module_state.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/coretune/pstate_info.h"
#include "interfaces/framework/boot_script_write.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/pm_policy.h"
#include "tools/fwsim/coretune_private_state.h"
#include "tools/fwsim/report.h"

namespace fwsim {

namespace {

// Adds the start-up results of CoreTuneDxe to the boot's JSON and to a running text at the same
// time. FillCoreTuneReport drives it: each helper returns its JSON and appends its own lines to
// Text, so the order of the calls is the order of the printed lines. The boot script is written
// for every boot it is called on, the remaining figures only once the driver is known to have been
// dispatched.
constexpr const char* kFeatureFlagNames[] = {
    "PStates",
    "C1",
    "C1E",
    "C3",
    "C6",
    "C7",
    "C7Sub2",
    "ThermalMonitor",
    "Turbo",
    "MultiThread",
    "TStates",
    "MwaitExtensions",
    "PowerCtlBit18",
    "FineTStates",
    "DeepCStates",
    "CStateConfigBit31",
    "C6Sub1",
    "C7Sub1",
    "C7Sub3",
    "C8",
    "C9",
    "C10",
};
// An entry's index is its bit number, so the table can only grow at the end. The bound 22 is
// written out again in FeatureFlags and has to change with it.
static_assert(sizeof(kFeatureFlagNames) / sizeof(kFeatureFlagNames[0]) == 22);

Json FeatureFlags(uint32_t Flags, std::string& Text) {
  Json Names = Json::array();
  std::string Line;
  for (unsigned Bit = 0; Bit < 32; ++Bit) {
    if ((Flags >> Bit & 1) == 0) continue;
    // Bits past the table keep their number: 0x400005 has bits 0, 2 and 22 set and gives
    // "PStates", "C1E", "bit22".
    std::string Name = Bit < 22 ? kFeatureFlagNames[Bit] : "bit" + std::to_string(Bit);
    Names.push_back(Name);
    Line += " " + Name;
  }
  Text += "    PmFeatureFlags " + sim::Hex(Flags) + ":" + (Line.empty() ? " none" : Line) + "\n";
  return {{"value", sim::Hex(Flags)}, {"set", Names}};
}

// Other GUIDs share one name, so only the "guid" field next to it in the JSON tells two such
// protocols apart.
const char* ProtocolName(const EFI_GUID& G) {
  if (GuidEquals(G, PSTATE_INFO_PROTOCOL_GUID)) return "PStateInfoProtocol";
  if (GuidEquals(G, PM_NVS_AREA_PROTOCOL_GUID)) return "PmNvsAreaProtocol";
  if (GuidEquals(G, PM_INIT_DONE_PROTOCOL_GUID)) return "PmInitDoneProtocol";
  return "other";
}

Json BootScript(sim::Platform& P, std::string& Text) {
  Json Entries = Json::array();
  sim::BootScriptRecorder* R = sim::FindBootScript(P);
  // Without a recorder the JSON still gets an empty list, but the text gets no line.
  if (R == nullptr) return Entries;
  for (const sim::BootScriptEntry& E : R->Entries) Entries.push_back(sim::BootScriptEntryToJson(E));
  Text += "  S3 boot script: " + std::to_string(R->Entries.size()) + " entr" + (R->Entries.size() == 1 ? "y" : "ies") +
          "\n";
  for (const sim::BootScriptEntry& E : R->Entries) {
    // The width is held in bytes and printed in bits: 4 bytes read as "32-bit".
    Text += "    " + sim::BootScriptOpcodeName(E.Opcode) + " " + std::to_string(8 * BootScriptWidthBytes(E.Width)) +
            "-bit " + sim::Hex(E.Address);
    if (E.Opcode == EFI_BOOT_SCRIPT_MEM_POLL_OPCODE)
      Text += " until (value & " + sim::Hex(E.Mask) + ") == " + sim::Hex(E.Value) + ", " + std::to_string(E.Polls) +
              " x " + std::to_string(E.Microseconds) + " us";
    else
      for (uint64_t V : E.Values) Text += " := " + sim::Hex(V);
    Text += " (" + E.Recorder + ")\n";
  }
  return Entries;
}

}  // namespace

const PmNvsArea* CoreTuneNvsArea(BootContext& Ctx) {
  const DriverRun* Run = Ctx.Driver("CoreTuneDxe");
  auto* Protocol = static_cast<PmNvsAreaProtocol*>(Ctx.P.Core().Find(PM_NVS_AREA_PROTOCOL_GUID));
  // The protocol is found by its GUID alone, so the run is checked too. Area is passed on as it
  // stands and may itself be null; callers test the result.
  if (Run == nullptr || !Run->Dispatched || Protocol == nullptr) return nullptr;
  return Protocol->Area;
}

void FillCoreTuneReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  // Comes before the driver checks because the script holds entries of other recorders too.
  Boot["boot_script"] = BootScript(Ctx.P, Text);

  const DriverRun* Run = Ctx.Driver("CoreTuneDxe");
  if (Run == nullptr) return;
  Json& C = Boot["coretune"];
  C["dispatched"] = Run->Dispatched;
  Text += "  CoreTuneDxe start-up:\n";
  if (!Run->Dispatched) {
    Text += "    not dispatched (needs PmPolicyProtocol)\n";
    return;
  }
  // A failed entry status does not end the report; what the driver left behind is still listed
  // below.
  C["entry_status"] = StatusText(Run->EntryStatus);

  sim::FirmwareCore& Core = Ctx.P.Core();
  Json Protocols = Json::array();
  for (const sim::HandleRecord& H : Core.Handles())
    for (const sim::ProtocolEntry& E : H.Protocols)
      if (E.Installer == "CoreTuneDxe") {
        bool OnImage = reinterpret_cast<EFI_HANDLE>(H.Id) == Run->Image;
        Protocols.push_back({{"name", ProtocolName(E.Guid)},
                             {"guid", sim::GuidToString(E.Guid)},
                             {"handle", sim::Hex(H.Id)},
                             {"on_image_handle", OnImage}});
        Text += std::string("    ") + ProtocolName(E.Guid) + " on handle " + sim::Hex(H.Id) +
                (OnImage ? " (image handle)" : "") + "\n";
      }
  C["protocols"] = Protocols;

  if (const PmNvsArea* Area = CoreTuneNvsArea(Ctx)) {
    const PmNvsArea& Nvs = *Area;
    C["PmFeatureFlags"] = FeatureFlags(Nvs.PmFeatureFlags, Text);
    // The whole struct goes out as one hex string, which the report comparison cuts up again by
    // member offsets.
    C["PmNvsArea"] = HexBytes(reinterpret_cast<const uint8_t*>(&Nvs), sizeof(PmNvsArea));
    C["PmNvsAreaAddress"] = sim::Hex(reinterpret_cast<uint64_t>(&Nvs));
    C["CpuSignature"] = sim::Hex(Nvs.CpuSignature);
    Text += "    PmNvsArea at " + sim::Hex(reinterpret_cast<uint64_t>(&Nvs)) + ", CpuSignature " +
            sim::Hex(Nvs.CpuSignature) + "\n";
  }
  if (HasCoreTunePrivateState(Ctx)) {
    C["processor_globals"] = CoreTuneProcessorGlobals(Text);
    Json Skipped = CoreTuneMchBarSkipped(Text);
    // Empty results leave their key out instead of storing an empty value.
    if (!Skipped.empty()) C["mchbar_skipped"] = Skipped;
    Json Fadt = CoreTuneFadtOutcome(Text);
    if (!Fadt.is_null()) C["fadt"] = Fadt;
  }
  if (sim::PmPolicyRecords* Policy = sim::FindPmPolicy(Ctx.P)) C["policy_after"] = sim::PmPolicyToJson(*Policy);
}

}  // namespace fwsim
