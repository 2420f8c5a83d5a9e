/*
 * Plays the consumer of the graphics-output policy: it adopts the start-up table, looks the policy
 * up, asks it for the lid state and then the video table, and leaves the answers in a
 * GraphicsStandIn component added to the boot's platform. A failed lookup ends the run with that
 * component's defaults.
 */
#include "tools/fwsim/graphics_stand_in.h"

#include "interfaces/videotable/gop_policy.h"
#include "sim/platform/system_agent_policy.h"

namespace fwsim {

void RunGraphicsStandIn(BootContext& Ctx) {
  sim::FirmwareCore& Core = Ctx.P.Core();
  auto& Gfx = Ctx.P.Add(std::make_unique<GraphicsStandIn>());
  Ctx.P.RunAs("GraphicsDxe", [&] {
    // The table handed over at start-up belongs to the graphics side from now on.
    if (auto* Sa = Ctx.P.Find<sim::SystemAgentPolicy>())
      if (Sa->Graphics.VbtAddress != Sa->InitialVbtAddress)
        Core.Adopt(reinterpret_cast<const void*>(Sa->Graphics.VbtAddress));

    void* Interface = nullptr;
    if (EFI_ERROR(Core.BootServices()->LocateProtocol(&GOP_POLICY_PROTOCOL_GUID, nullptr, &Interface)) ||
        Interface == nullptr)
      return;
    auto* Policy = static_cast<GopPolicyProtocol*>(Interface);
    Gfx.PolicyFound = true;

    // A callee that stores nothing leaves this pattern in Lid, so LidWritten records a store
    // independently of the returned status.
    constexpr uint32_t Untouched = 0xA5A5A5A5;
    uint32_t Lid = Untouched;
    Gfx.LidStatus = Policy->GetLidState(&Lid);
    Gfx.LidWritten = Lid != Untouched;

    EFI_PHYSICAL_ADDRESS Address = 0;
    uint32_t Size = 0;
    Gfx.TableStatus = Policy->GetVideoTable(&Address, &Size);
    if (!EFI_ERROR(Gfx.TableStatus)) {
      Gfx.TableAddress = Address;
      Gfx.TableSize = Size;
      Core.Adopt(reinterpret_cast<const void*>(Address));
    }
  });
}

}  // namespace fwsim
