#include "sim/platform/platform.h"

#include <cstdio>

namespace sim {

Platform::Platform(const Profile& P, MachineState State) : Prof(P), Machine(std::move(State)) {
  Brd = std::make_unique<Board>(Prof, Machine.Board);
  Fw = std::make_unique<FirmwareCore>(*Brd, Machine.Core);
  SetActiveBoard(Brd.get());
  SetActiveCore(Fw.get());
  if (Prof.Data.contains("faults")) {
    const Json& F = Prof.Data["faults"];
    CheckKeys(Prof, F, "faults", {"fail_allocation", "absent_protocols"});
    if (F.contains("fail_allocation"))
      Fw->FailAllocationAt = ProfileNumber(Prof, F["fail_allocation"], "faults.fail_allocation");
    if (F.contains("absent_protocols")) {
      if (!F["absent_protocols"].is_array())
        ThrowProfileError(Prof, "faults.absent_protocols", "expected a list of GUIDs");
      for (auto& G : F["absent_protocols"]) {
        EFI_GUID Guid;
        if (!G.is_string() || !ParseGuid(G.get<std::string>(), Guid))
          ThrowProfileError(Prof, "faults.absent_protocols",
                            "expected GUIDs as \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\"");
        Fw->AbsentProtocols.push_back(Guid);
      }
    }
  }
  AttachPlatformComponents(*this);
}

Platform::~Platform() {
  Components.clear();
  if (ActiveCore() == Fw.get()) SetActiveCore(nullptr);
  if (ActiveBoard() == Brd.get()) SetActiveBoard(nullptr);
}

LoadedDriver Platform::LoadDriver(const DxeDriverImage& Image) {
  SetActiveBoard(Brd.get());
  SetActiveCore(Fw.get());
  if (Image.LoadImageState != nullptr) Image.LoadImageState();
  return LoadedDriver{&Image, Fw->LoadImage(Image.Name)};
}

EFI_STATUS Platform::StartDriver(const LoadedDriver& Driver) {
  SetActiveBoard(Brd.get());
  SetActiveCore(Fw.get());
  EFI_STATUS Status = EFI_ABORTED;
  RunAs(Driver.Image->Name, [&] { Status = Driver.Image->Entry(Driver.Handle, Fw->SystemTable()); });
  return Status;
}

EFI_STATUS Platform::LoadAndStartDriver(const DxeDriverImage& Image, LoadedDriver* Loaded) {
  LoadedDriver Driver = LoadDriver(Image);
  if (Loaded != nullptr) *Loaded = Driver;
  return StartDriver(Driver);
}

void Platform::KeepDriverServices(const LoadedDriver& Driver) {
  if (Driver.Image->KeepServiceTables != nullptr) Driver.Image->KeepServiceTables(Driver.Handle, Fw->SystemTable());
}

bool Platform::DependenciesMet(const DxeDriverImage& Image) const {
  for (size_t I = 0; I < Image.DepexCount; ++I) {
    bool Absent = false;
    for (auto& A : Fw->AbsentProtocols) Absent = Absent || GuidEquals(A, Image.Depex[I]);
    if (Absent || Fw->Find(Image.Depex[I]) == nullptr) return false;
  }
  return true;
}

void Platform::FinishBoot() {
  if (Finished) return;
  Finished = true;
  Fw->CheckPool(true);
  auto Hooks = Brd->OnBootEnd;
  for (auto& H : Hooks) H(*Brd);
}

std::vector<std::string> Platform::Faults() const { return Brd->Faults(); }

bool ParseGuid(const std::string& Text, EFI_GUID& Guid) {
  std::string T = Text;
  if (T.size() == 38 && T.front() == '{' && T.back() == '}') T = T.substr(1, 36);
  unsigned A, B, C, D[8];
  char Tail;
  if (T.size() != 36 || std::sscanf(T.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &A, &B, &C, &D[0], &D[1],
                                    &D[2], &D[3], &D[4], &D[5], &D[6], &D[7], &Tail) != 11)
    return false;
  Guid.Data1 = A;
  Guid.Data2 = uint16_t(B);
  Guid.Data3 = uint16_t(C);
  for (int I = 0; I < 8; ++I) Guid.Data4[I] = uint8_t(D[I]);
  return true;
}

}  // namespace sim
