/*
 * Provides both forms of StartupAllAPs on a board model with a single host thread. Each entry
 * point checks its arguments, finds the model through the record that wraps the protocol, and
 * passes the request to one shared routine. That routine switches the board's current thread, runs
 * the procedure and logs the call; the status returned afterwards comes from the model's Status
 * field.
 */
#include "sim/platform/mp_services.h"

namespace sim {

namespace {

// Both forms: the procedure on every processor but the caller, one after another.
void RunOnApplicationProcessors(MpServicesModel& Mp, MpServicesModel::Call Call) {
  Board& B = *Mp.TheBoard;
  // Application processors run the procedure strictly one after another here,
  // whatever the caller asked: the host has one thread of execution.
  unsigned Caller = B.CurrentThread();
  // With four threads and caller 0, Threads ends as 1, 2, 3. With one thread nothing runs, yet the
  // call is still logged with an empty list.
  for (unsigned T = 0; T < B.ThreadCount(); ++T) {
    if (T == Caller) continue;
    B.SetCurrentThread(T);
    Call.Threads.push_back(T);
    CallProcedure(Call.Procedure, Call.Argument);
  }
  // The caller's thread must be current again before returning, or its later MSR accesses would
  // reach the last processor's registers.
  B.SetCurrentThread(Caller);
  Mp.Calls.push_back(std::move(Call));
}

EFI_STATUS EFIAPI StartupAllAPs(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArgument,
                                UINTN* FailedCpuList) {
  if (This == nullptr || Procedure == nullptr) return EFI_INVALID_PARAMETER;
  MpServicesModel& Mp = *reinterpret_cast<MpServicesModel::Interface*>(This)->Owner;
  RunOnApplicationProcessors(Mp, {Procedure,
                                  ProcArgument,
                                  SingleThread != 0,
                                  WaitEvent != nullptr,
                                  TimeoutInMicroSecs,
                                  FailedCpuList != nullptr,
                                  {}});
  return Mp.Status;
}

// The current form reports EFI_NOT_STARTED when there is no application processor.
EFI_STATUS EFIAPI CurrentStartupAllAPs(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                       EFI_EVENT WaitEvent, UINTN TimeoutInMicroSeconds, void* ProcedureArgument,
                                       UINTN** FailedCpuList) {
  if (This == nullptr || Procedure == nullptr) return EFI_INVALID_PARAMETER;
  MpServicesModel& Mp = *reinterpret_cast<MpServicesModel::CurrentInterface*>(This)->Owner;
  // The count includes the caller, so fewer than two means no application processor. This path
  // returns before anything is logged.
  if (Mp.TheBoard->ThreadCount() < 2) return EFI_NOT_STARTED;
  RunOnApplicationProcessors(Mp, {Procedure,
                                  ProcedureArgument,
                                  SingleThread != 0,
                                  WaitEvent != nullptr,
                                  TimeoutInMicroSeconds,
                                  FailedCpuList != nullptr,
                                  {}});
  return Mp.Status;
}

}  // namespace

MpServicesModel::MpServicesModel(Platform& P) : TheBoard(&P.TheBoard()) {
  Iface.Protocol.StartupAllAPs = StartupAllAPs;
  Iface.Owner = this;
  Current.Protocol.StartupAllAPs = CurrentStartupAllAPs;
  Current.Owner = this;
  // The Framework form's handle, when there is one, is passed on so that both forms share it.
  EFI_HANDLE Handle = nullptr;
  if (P.Publishes().Older())
    Handle = P.Core().InstallPlatformProtocol(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, &Iface.Protocol);
  if (P.Publishes().Current())
    P.Core().InstallPlatformProtocol(EFI_MP_SERVICES_PROTOCOL_GUID, &Current.Protocol, Handle);
}

MpServicesModel* FindMpServices(Platform& P) { return P.Find<MpServicesModel>(); }

}  // namespace sim
