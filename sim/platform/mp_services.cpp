#include "sim/platform/mp_services.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI StartupAllAPs(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArgument,
                                UINTN* FailedCpuList) {
  if (This == nullptr || Procedure == nullptr) return EFI_INVALID_PARAMETER;
  MpServicesModel& Mp = *reinterpret_cast<MpServicesModel::Interface*>(This)->Owner;
  Board& B = *Mp.TheBoard;
  MpServicesModel::Call Call{
      Procedure, ProcArgument, SingleThread != 0, WaitEvent != nullptr, TimeoutInMicroSecs, FailedCpuList != nullptr,
      {}};
  // Application processors run the procedure strictly one after another here,
  // whatever the caller asked: the host has one thread of execution.
  unsigned Caller = B.CurrentThread();
  for (unsigned T = 0; T < B.ThreadCount(); ++T) {
    if (T == Caller) continue;
    B.SetCurrentThread(T);
    Call.Threads.push_back(T);
    CallProcedure(Procedure, ProcArgument);
  }
  B.SetCurrentThread(Caller);
  Mp.Calls.push_back(std::move(Call));
  return Mp.Status;
}

}  // namespace

MpServicesModel::MpServicesModel(Platform& P) : TheBoard(&P.TheBoard()) {
  Iface.Protocol.StartupAllAPs = StartupAllAPs;
  Iface.Owner = this;
  P.Core().InstallPlatformProtocol(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, &Iface.Protocol);
}

MpServicesModel* FindMpServices(Platform& P) { return P.Find<MpServicesModel>(); }

}  // namespace sim
