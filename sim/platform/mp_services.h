// MP services, in the Framework form, the current form or both (profile
// "core"): StartupAllAPs runs the procedure on each application processor in
// turn by switching the board's current logical processor, so that
// ReadMsr/WriteMsr inside it reach that processor's registers.
#pragma once

#include <vector>

#include "interfaces/framework/mp_services.h"
#include "interfaces/uefi/mp_services.h"
#include "sim/platform/platform.h"

namespace sim {

struct MpServicesModel : PlatformComponent {
  explicit MpServicesModel(Platform& P);  // publishes the protocols
  struct Interface {
    FRAMEWORK_EFI_MP_SERVICES_PROTOCOL Protocol;  // first: the driver's This
    MpServicesModel* Owner;
  };
  struct CurrentInterface {
    EFI_MP_SERVICES_PROTOCOL Protocol;
    MpServicesModel* Owner;
  };
  struct Call {
    FRAMEWORK_EFI_AP_PROCEDURE Procedure;
    void* Argument;
    bool SingleThread;
    bool WaitEvent;
    uint64_t TimeoutMicroseconds;
    bool FailedCpuList;
    std::vector<unsigned> Threads;  // application processors, in the order they ran it
  };

  Interface Iface{};
  CurrentInterface Current{};
  Board* TheBoard = nullptr;
  std::vector<Call> Calls;
  // What StartupAllAPs reports once the processors have run the procedure.
  EFI_STATUS Status = EFI_SUCCESS;
};

MpServicesModel* FindMpServices(Platform& P);

}  // namespace sim
