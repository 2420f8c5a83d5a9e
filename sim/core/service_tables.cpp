// The core's system table and its boot and runtime service tables, the active
// core the services act on, and the services that only forward.
#include <cstring>

#include "sim/core/services.h"

namespace sim {

// When this is null, CallProcedure calls the procedure directly. Otherwise the hook gets the
// procedure with its argument and is responsible for making the call.
static ProcedureCaller gProcedureCaller = nullptr;
void SetProcedureCaller(ProcedureCaller Caller) { gProcedureCaller = Caller; }
void CallProcedure(void(EFIAPI* Procedure)(void*), void* Argument) {
  if (gProcedureCaller != nullptr) return gProcedureCaller(Procedure, Argument);
  Procedure(Argument);
}

// Not owned. It stays null until SetActiveCore is called, and the services reach their state
// through it.
static FirmwareCore* gActiveCore = nullptr;
FirmwareCore* ActiveCore() { return gActiveCore; }
void SetActiveCore(FirmwareCore* C) { gActiveCore = C; }

// Passing the state of the previous boot carries its non-volatile variables into this one; a null
// pointer starts with an empty store. The tables are filled here and their addresses are then
// recorded, so the core must stay where it was constructed.
FirmwareCore::FirmwareCore(Board& B, std::shared_ptr<CoreNvState> Nv)
    : Brd(B), NvState(Nv ? std::move(Nv) : std::make_shared<CoreNvState>()) {
  ForgetVolatileVariables();  // a new boot
  StartPool();

  Bs.Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  Bs.Hdr.HeaderSize = sizeof Bs;
  Bs.AllocatePool = CoreServices::AllocatePool;
  Bs.FreePool = CoreServices::FreePool;
  Bs.InstallProtocolInterface = CoreServices::InstallProtocolInterface;
  Bs.UninstallProtocolInterface = CoreServices::UninstallProtocolInterface;
  Bs.HandleProtocol = CoreServices::HandleProtocol;
  Bs.LocateHandle = CoreServices::LocateHandle;
  Bs.LocateHandleBuffer = CoreServices::LocateHandleBuffer;
  Bs.LocateProtocol = CoreServices::LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = CoreServices::InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = CoreServices::UninstallMultipleProtocolInterfaces;
  Bs.Stall = CoreServices::Stall;
  Bs.CalculateCrc32 = CoreServices::CalculateCrc32;
  Bs.SetMem = CoreServices::SetMem;
  Bs.CopyMem = CoreServices::CopyMem;

  Rs.Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  Rs.Hdr.HeaderSize = sizeof Rs;
  Rs.GetVariable = CoreServices::GetVariable;
  Rs.SetVariable = CoreServices::SetVariable;
  Rs.ResetSystem = CoreServices::ResetSystem;
  Rs.ConvertPointer = CoreServices::ConvertPointer;

  St.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  St.Hdr.HeaderSize = sizeof St;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rs;
  // Exposure lets emulated images read the tables and makes the function pointers in them
  // callable. It comes last, once the slots are filled.
  ExposeRecord(&St, sizeof St);
  ExposeRecord(&Bs, sizeof Bs);
  ExposeRecord(&Rs, sizeof Rs);
}

// A null base or a zero size is ignored, and exposing the same base again replaces the recorded
// size.
void FirmwareCore::ExposeRecord(const void* Base, size_t Size) {
  if (Base != nullptr && Size != 0) Exposed[reinterpret_cast<uint64_t>(Base)] = Size;
}

// upper_bound finds the first record starting after Address, so the one before it is the only
// candidate. For a record at 0x1000 of size 0x78, address 0x1070 with length 8 is inside and
// length 9 is not.
const void* FirmwareCore::ExposedRecordAt(uint64_t Address, size_t Length) const {
  auto It = Exposed.upper_bound(Address);
  if (It == Exposed.begin()) return nullptr;
  --It;
  // Written with subtractions so that a huge Address or Length cannot wrap around and pass.
  bool Inside = Address - It->first <= It->second && Length <= It->second - (Address - It->first);
  return Inside ? reinterpret_cast<const void*>(It->first) : nullptr;
}

FirmwareCore::~FirmwareCore() {
  // A core destroyed after another became active must leave that one in place.
  if (gActiveCore == this) gActiveCore = nullptr;
}

// Returns at once in host time; the delay passes on the board's clock, 1000 ns for each
// microsecond.
EFI_STATUS EFIAPI CoreServices::Stall(UINTN Microseconds) {
  C().StalledMicroseconds += Microseconds;
  C().Brd.AdvanceNs(uint64_t(Microseconds) * 1000);
  return EFI_SUCCESS;
}

uint32_t Crc32(const uint8_t* Bytes, size_t Size) {
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    // 0 - (Crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

EFI_STATUS EFIAPI CoreServices::CalculateCrc32(const void* Data, UINTN DataSize, uint32_t* Crc) {
  if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(static_cast<const uint8_t*>(Data), DataSize);
  return EFI_SUCCESS;
}

void EFIAPI CoreServices::SetMem(void* Buffer, UINTN Size, uint8_t Value) { std::memset(Buffer, Value, Size); }

// memmove rather than memcpy, because the two ranges may overlap.
void EFIAPI CoreServices::CopyMem(void* Destination, const void* Source, UINTN Length) {
  std::memmove(Destination, Source, Length);
}

EFI_STATUS EFIAPI CoreServices::ConvertPointer(UINTN, void** Address) {
  return Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;  // identity: no virtual map on the host
}

}  // namespace sim
