// The "videotable" section: what VideoTableDxe handed to the system-agent
// policy, where the table came from, and what the graphics driver got later.
#include <algorithm>
#include <cstdio>

#include "interfaces/videotable/gop_policy.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "interfaces/videotable/vbt_file.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/system_agent_policy.h"
#include "tools/fwsim/graphics_stand_in.h"
#include "tools/fwsim/report.h"

namespace fwsim {

namespace {

constexpr size_t kFirstBytes = 16;

// The first bytes of a table, read only from inside the live pool buffer that holds it.
std::vector<uint8_t> FirstBytes(sim::FirmwareCore& Core, uint64_t Address, uint64_t Size) {
  // Address may point into the middle of a buffer, so the count is also limited by the room left.
  // With a buffer at 0x1000 of 0x20 bytes and Address 0x1018, the room is 8, and 8 bytes are
  // returned even if Size is 100.
  const auto* At = reinterpret_cast<const uint8_t*>(Address);
  const sim::PoolBuffer* Buffer = Address == 0 ? nullptr : Core.FindBuffer(At);
  if (Buffer == nullptr) return {};
  uint64_t Room = Buffer->Address + Buffer->Size - Address;
  size_t Count = size_t(std::min<uint64_t>({kFirstBytes, Size, Room}));
  return std::vector<uint8_t>(At, At + Count);
}

// The volume whose ReadFile produced the buffer at Address for the table file.
Json SourceVolume(const sim::FirmwareVolumes* Volumes, uint64_t Address) {
  // Returning nullptr makes a JSON null, which the caller prints as "(unknown)".
  if (Volumes == nullptr || Address == 0) return nullptr;
  // Only a successful whole-file read counts, and its buffer must start exactly at Address; the
  // first such read in the log gives the volume.
  for (const auto& R : Volumes->Reads())
    if (!R.Section && !EFI_ERROR(R.Status) && R.Buffer == Address && GuidEquals(R.Name, VBT_FILE_GUID)) return R.Volume;
  return nullptr;
}

// Stricter than FirstBytes: both addresses must be the start of a live buffer, and both buffers
// must hold Size bytes before the comparison reads them. Any other case counts as not the same.
bool SameContents(sim::FirmwareCore& Core, uint64_t A, uint64_t B, uint32_t Size) {
  const sim::PoolBuffer* First = Core.FindBuffer(reinterpret_cast<const void*>(A));
  const sim::PoolBuffer* Second = Core.FindBuffer(reinterpret_cast<const void*>(B));
  if (First == nullptr || Second == nullptr || First->Address != A || Second->Address != B) return false;
  if (First->Size < Size || Second->Size < Size) return false;
  return std::equal(reinterpret_cast<const uint8_t*>(A), reinterpret_cast<const uint8_t*>(A) + Size,
                    reinterpret_cast<const uint8_t*>(B));
}

}  // namespace

// Leaves Boot without a "videotable" key when the driver is not part of the run, and stores a
// short section when it was not dispatched. VideoTableItem in the verdict reads the keys
// "dispatched", "system_agent_policy", "written" and "VbtAddress", so they must keep their
// meaning.
void FillVideoTableReport(BootContext& Ctx, Json& Boot, std::string& Text) {
  const DriverRun* Run = Ctx.Driver("VideoTableDxe");
  if (Run == nullptr) return;
  sim::FirmwareCore& Core = Ctx.P.Core();
  Json J;
  J["dispatched"] = Run->Dispatched;
  // Null keeps a driver that never ran apart from one whose entry point returned a status.
  J["entry_status"] = Run->Dispatched ? Json(StatusText(Run->EntryStatus)) : Json(nullptr);
  auto* Policy = static_cast<const GopPolicyProtocol*>(Core.Find(GOP_POLICY_PROTOCOL_GUID));
  J["GopPolicyProtocol"] = Policy == nullptr ? Json(nullptr) : Json{{"Revision", Policy->Revision}};
  Text += "  videotable:\n";
  if (!Run->Dispatched) {
    Text += "    not dispatched (needs the firmware-volume and system-agent policy protocols)\n";
    Boot["videotable"] = J;
    return;
  }

  auto* Volumes = Ctx.P.Find<sim::FirmwareVolumes>();
  auto* Sa = Ctx.P.Find<sim::SystemAgentPolicy>();
  J["system_agent_policy"] = Sa != nullptr;
  if (Sa != nullptr && Sa->Policy.Graphics != nullptr) {
    const sim::SaGraphicsRecord& G = Sa->Graphics;
    // Judged by comparison with the initial values: a change in either the address or the size
    // counts as written.
    bool Written = G.VbtAddress != Sa->InitialVbtAddress || G.VbtSize != Sa->InitialVbtSize;
    J["VbtAddress"] = sim::Hex(G.VbtAddress);
    J["VbtSize"] = G.VbtSize;
    J["written"] = Written;
    J["volume"] = SourceVolume(Volumes, G.VbtAddress);
    std::vector<uint8_t> First = FirstBytes(Core, G.VbtAddress, G.VbtSize);
    J["first_bytes"] = HexBytes(First, " ");
    char Line[160];
    if (Written) {
      // The strings behind these c_str() pointers are temporaries that live until the end of the
      // whole call, so they must stay inside it. snprintf cuts the line to fit the buffer.
      std::snprintf(Line, sizeof Line, "    GraphicsConfig: VbtAddress %s, VbtSize %u bytes, from volume %s\n",
                    sim::Hex(G.VbtAddress).c_str(), G.VbtSize,
                    J["volume"].is_null() ? "(unknown)" : std::to_string(J["volume"].get<size_t>()).c_str());
      Text += Line;
      Text += "    table starts: " + HexBytes(First, " ") + "\n";
    } else {
      Text += "    GraphicsConfig: not written (no table found at start-up)\n";
    }
  } else {
    // Null rather than a missing key: the verdict takes a null address under a present policy to
    // mean that there is no graphics record.
    J["VbtAddress"] = nullptr;
    J["VbtSize"] = nullptr;
    J["written"] = false;
    Text += Sa == nullptr ? "    system-agent policy absent: no table handed over\n"
                          : "    system-agent policy has no graphics record: no table handed over\n";
  }

  // Filtering by caller keeps reads made by others out of the start-up list; failed reads stay in
  // with their status.
  Json Reads = Json::array();
  if (Volumes != nullptr)
    for (const auto& R : Volumes->Reads())
      if (R.Caller == "VideoTableDxe" && GuidEquals(R.Name, VBT_FILE_GUID))
        Reads.push_back({{"volume", R.Volume}, {"status", StatusText(R.Status)}});
  J["start_up_reads"] = Reads;

  if (auto* Gfx = Ctx.P.Find<GraphicsStandIn>(); Gfx != nullptr && Gfx->PolicyFound) {
    Json Later;
    Later["GetLidState"] = {{"status", StatusText(Gfx->LidStatus)}, {"wrote", Gfx->LidWritten}};
    Json Table{{"status", StatusText(Gfx->TableStatus)}};
    // Address and size are reported only for a call that succeeded.
    if (!EFI_ERROR(Gfx->TableStatus)) {
      Table["VbtAddress"] = sim::Hex(Gfx->TableAddress);
      Table["VbtSize"] = Gfx->TableSize;
      Table["volume"] = SourceVolume(Volumes, Gfx->TableAddress);
      // The comparison needs a table handed over at start-up. "written" was set in both branches
      // above, so reading it as a bool here is sound.
      if (Sa != nullptr && Sa->Policy.Graphics != nullptr && J["written"].get<bool>()) {
        Table["new_buffer"] = Gfx->TableAddress != Sa->Graphics.VbtAddress;
        // Equal sizes are required first, so one Size serves for both buffers in SameContents.
        Table["same_contents"] = Gfx->TableSize == Sa->Graphics.VbtSize &&
                                 SameContents(Core, Gfx->TableAddress, Sa->Graphics.VbtAddress, Gfx->TableSize);
      }
    }
    Later["GetVideoTable"] = Table;
    J["later_calls"] = Later;
    Text += "    graphics driver: GetLidState " + StatusText(Gfx->LidStatus) + ", GetVideoTable " +
            StatusText(Gfx->TableStatus);
    if (!EFI_ERROR(Gfx->TableStatus))
      Text += " (" + std::to_string(Gfx->TableSize) + " bytes at " + sim::Hex(Gfx->TableAddress) + ")";
    Text += "\n";
  }
  Boot["videotable"] = J;
}

}  // namespace fwsim
