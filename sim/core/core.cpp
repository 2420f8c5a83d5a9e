/*
 * Acts as the firmware core for simulated drivers: it fills in UEFI boot and runtime service
 * tables and carries out the calls made through them, covering pool memory, the protocol database,
 * variables and reset. The table entries are static thunks that find their core through one global
 * pointer, so a core must be made active before a service is called. Thunks check arguments and
 * pass pool and protocol work to FirmwareCore methods, which keep handles in HandleList and
 * buffers in Live. Both record the name in Running as owner, which pool faults later quote.
 * Variables sit in a shared store that a later core can take over.
 */
#include "sim/core/core.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef FW_SANITIZE
#include <sanitizer/asan_interface.h>
#define POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
// Without the sanitizer the arguments are still evaluated, but nothing is trapped. The fill bytes
// then remain the means of detection: stray writes show up when red zones are compared, stray
// reads do not.
#define POISON(Address, Size) ((void)(Address), (void)(Size))
#define UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace sim {

// Service table entries are plain function pointers with no room for an object, so this pointer
// stands in for "this". The constructor does not set it; SetActiveCore does.
static FirmwareCore* gActiveCore = nullptr;
FirmwareCore* ActiveCore() { return gActiveCore; }
void SetActiveCore(FirmwareCore* C) { gActiveCore = C; }

// Orders by name, then by the raw bytes of the GUID. The byte order is not the numeric order of
// the fields, but a map needs no more than a consistent order in which equal keys compare equal.
bool VariableKey::operator<(const VariableKey& O) const {
  if (Name != O.Name) return Name < O.Name;
  return std::memcmp(&Guid, &O.Guid, sizeof Guid) < 0;
}

std::string GuidToString(const EFI_GUID& G) {
  char Text[40];
  // The text is 36 characters plus the terminator, so it fits the 40-byte buffer.
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

// Widens char by char without decoding UTF-8, so it suits ASCII text.
std::u16string ToU16(const std::string& S) { return std::u16string(S.begin(), S.end()); }

std::string FromU16(const std::u16string& S) {
  std::string Out;
  // One output character per 16-bit unit: a surrogate pair becomes two question marks.
  for (char16_t C : S) Out += C < 0x80 ? char(C) : '?';
  return Out;
}

// ---- Pool arena below 4 GiB -------------------------------------------------------------
//
// One arena for the process, reused from its start by each new core. Buffers
// carry red zones on both sides; freed memory is never reused within a boot,
// so a stale pointer keeps pointing at poisoned memory.

namespace {

constexpr uint64_t kArenaBase = 0x10000000;  // below the sanitizer's low shadow
constexpr uint64_t kArenaSize = 0x20000000;  // 512 MiB, reserved lazily
constexpr size_t kRedZone = 32;
constexpr uint8_t kRedZoneFill = 0xFD;
constexpr uint8_t kFreshFill = 0xCD;  // "contents undefined" made visible
constexpr uint8_t kFreedFill = 0xDF;

uint8_t* Arena() {
  // A static local, so the mapping is made once, on first use, and shared by every core in the
  // process.
  static uint8_t* Base = [] {
    // MAP_FIXED_NOREPLACE fails instead of overwriting a mapping that already occupies the range.
    // The fallback gives up the fixed address but keeps the pool low through MAP_32BIT.
    void* P = mmap(reinterpret_cast<void*>(kArenaBase), kArenaSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (P == MAP_FAILED)
      P = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT,
               -1, 0);
    if (P == MAP_FAILED) {
      std::perror("simulated pool arena");
      std::abort();
    }
    return static_cast<uint8_t*>(P);
  }();
  return Base;
}

// Rounds up to a multiple of 16: 20 becomes 32, 32 stays 32. As the red zones are 32 bytes, every
// buffer starts on a 16-byte boundary.
size_t RoundUp(size_t Value) { return (Value + 15) & ~size_t(15); }

}  // namespace

// ---- Boot and runtime services -------------------------------------------------------------

struct CoreThunks {
  // Dereferences the global unchecked, so calling a service with no active core is a null access.
  static FirmwareCore& C() { return *gActiveCore; }

  // (GUID, interface) pairs up to the null GUID that ends the argument list.
  static std::vector<std::pair<const EFI_GUID*, void*>> ProtocolPairs(__builtin_ms_va_list& Args) {
    // EFIAPI functions use the Microsoft calling convention, hence the ms variants of the va_
    // macros. Gathering the pairs first lets the callers walk them a second time to roll back.
    std::vector<std::pair<const EFI_GUID*, void*>> Pairs;
    for (;;) {
      const EFI_GUID* Guid = __builtin_va_arg(Args, const EFI_GUID*);
      if (Guid == nullptr) break;
      Pairs.push_back({Guid, __builtin_va_arg(Args, void*)});
    }
    return Pairs;
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
    return C().Allocate(Type, Size, Buffer);
  }
  static EFI_STATUS EFIAPI FreePool(void* Buffer) { return C().Free(Buffer); }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                    EFI_INTERFACE_TYPE Type, void* Interface) {
    // Interface itself may be null: such a protocol is recorded like one with a real interface.
    if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return C().Install(Handle, *Protocol, Interface);
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    return C().Uninstall(Handle, *Protocol, Interface);
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
    if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareCore& Core = C();
    // Both overrides come before the handle lookup, so a hidden protocol gives EFI_UNSUPPORTED
    // even for a handle that does not exist. UnobtainableInterfaces hides one protocol on one
    // handle here, while LocateProtocol and LocateHandleBuffer still find it.
    if (Core.Absent(*Protocol)) return EFI_UNSUPPORTED;
    for (auto& [H, G] : Core.UnobtainableInterfaces)
      if (H == Handle && GuidEquals(G, *Protocol)) return EFI_UNSUPPORTED;
    HandleRecord* R = Core.Record(Handle);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& E : R->Protocols)
      if (GuidEquals(E.Guid, *Protocol)) {
        *Interface = E.Interface;
        return EFI_SUCCESS;
      }
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                              void* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
    if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareCore& Core = C();
    std::vector<EFI_HANDLE> Found;
    if (SearchType == ByProtocol) {
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      // A protocol marked absent leaves Found empty and so ends as EFI_NOT_FOUND, just like one
      // nobody installed.
      if (!Core.Absent(*Protocol)) Found = Core.HandlesWith(*Protocol);
    } else if (SearchType == AllHandles) {
      for (auto& H : Core.HandleList) Found.push_back(reinterpret_cast<EFI_HANDLE>(H.Id));
    } else {
      return EFI_UNSUPPORTED;
    }
    if (Found.empty()) return EFI_NOT_FOUND;
    void* Array = nullptr;
    // The array is an ordinary pool buffer owned by whoever is in Running, so a driver that does
    // not free it shows up as a leak in CheckPool. It also counts towards FailAllocationAt. The
    // outputs are written after this succeeds, so a failure leaves them untouched.
    EFI_STATUS S = Core.Allocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Array);
    if (EFI_ERROR(S)) return S;
    std::memcpy(Array, Found.data(), Found.size() * sizeof(EFI_HANDLE));
    *NoHandles = Found.size();
    *Buffer = static_cast<EFI_HANDLE*>(Array);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
    if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
    FirmwareCore& Core = C();
    if (Core.Absent(*Protocol)) {
      *Interface = nullptr;
      return EFI_NOT_FOUND;
    }
    // Takes the first match in handle order. Unlike HandleProtocol, a miss clears *Interface.
    for (auto& H : Core.HandleList)
      for (auto& E : H.Protocols)
        if (GuidEquals(E.Guid, *Protocol)) {
          *Interface = E.Interface;
          return EFI_SUCCESS;
        }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
    if (Handle == nullptr) return EFI_INVALID_PARAMETER;
    __builtin_ms_va_list Args;
    __builtin_ms_va_start(Args, Handle);
    std::vector<std::pair<const EFI_GUID*, void*>> Pairs = ProtocolPairs(Args);
    __builtin_ms_va_end(Args);
    FirmwareCore& Core = C();
    // With a null handle the first Install creates one, and undoing the last installed protocol
    // removes its record again. Restoring the saved value keeps the caller from holding a handle
    // that is gone.
    EFI_HANDLE Original = *Handle;
    for (size_t I = 0; I < Pairs.size(); ++I) {
      EFI_STATUS S = Core.Install(Handle, *Pairs[I].first, Pairs[I].second);
      if (EFI_ERROR(S)) {
        // All or nothing: take back what this call installed.
        for (size_t J = 0; J < I; ++J) Core.Uninstall(*Handle, *Pairs[J].first, Pairs[J].second);
        *Handle = Original;
        return S;
      }
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
    __builtin_ms_va_list Args;
    __builtin_ms_va_start(Args, Handle);
    std::vector<std::pair<const EFI_GUID*, void*>> Pairs = ProtocolPairs(Args);
    __builtin_ms_va_end(Args);
    FirmwareCore& Core = C();
    for (size_t I = 0; I < Pairs.size(); ++I) {
      EFI_STATUS S = Core.Uninstall(Handle, *Pairs[I].first, Pairs[I].second);
      if (EFI_ERROR(S)) {
        for (size_t J = 0; J < I; ++J) Core.Install(&Handle, *Pairs[J].first, Pairs[J].second);
        return EFI_INVALID_PARAMETER;
      }
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    // Adds to the running total and moves the board's time on: a stall of 50 microseconds advances
    // it by 50000 ns.
    C().StalledMicroseconds += Microseconds;
    C().Brd.AdvanceNs(uint64_t(Microseconds) * 1000);
    return EFI_SUCCESS;
  }
  // The argument order differs from memset: size comes before value.
  static void EFIAPI SetMem(void* Buffer, UINTN Size, uint8_t Value) { std::memset(Buffer, Value, Size); }
  static void EFIAPI CopyMem(void* Destination, const void* Source, UINTN Length) {
    // memmove, because UEFI allows the source and destination of CopyMem to overlap.
    std::memmove(Destination, Source, Length);
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16* Name, const EFI_GUID* Guid, uint32_t* Attributes,
                                       UINTN* DataSize, void* Data) {
    if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
    auto& Vars = C().NvState->Variables;
    auto It = Vars.find(VariableKey{Name, *Guid});
    if (It == Vars.end()) return EFI_NOT_FOUND;
    // Tested before Data, so a caller can pass size 0 and a null buffer to learn the size: for an
    // 8-byte variable *DataSize becomes 8 and the status is EFI_BUFFER_TOO_SMALL. Attributes is
    // not filled in on that path.
    if (*DataSize < It->second.Data.size()) {
      *DataSize = It->second.Data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr && !It->second.Data.empty()) return EFI_INVALID_PARAMETER;
    if (!It->second.Data.empty()) std::memcpy(Data, It->second.Data.data(), It->second.Data.size());
    *DataSize = It->second.Data.size();
    if (Attributes != nullptr) *Attributes = It->second.Attributes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16* Name, const EFI_GUID* Guid, uint32_t Attributes,
                                       UINTN DataSize, const void* Data) {
    if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
    auto& Vars = C().NvState->Variables;
    VariableKey Key{Name, *Guid};
    // Either zero means delete. This precedes the check of Data, so a deletion may pass a null
    // pointer; deleting an unknown variable is EFI_NOT_FOUND.
    if (Attributes == 0 || DataSize == 0) {
      auto It = Vars.find(Key);
      if (It == Vars.end()) return EFI_NOT_FOUND;
      Vars.erase(It);
      return EFI_SUCCESS;
    }
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    if (!(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
    // Any bit beyond these three is refused, so append writes and authenticated variables are not
    // available.
    if (Attributes & ~uint32_t(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                               EFI_VARIABLE_RUNTIME_ACCESS))
      return EFI_INVALID_PARAMETER;
    auto It = Vars.find(Key);
    // An existing variable keeps its attributes; changing them means deleting it first.
    if (It != Vars.end() && It->second.Attributes != Attributes) return EFI_INVALID_PARAMETER;
    auto* Bytes = static_cast<const uint8_t*>(Data);
    // Replaces the whole value, so a shorter write leaves nothing of the old data behind.
    Vars[Key] = Variable{Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
    return EFI_SUCCESS;
  }
  static void EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, const void*) {
    C().ResetRequested = true;
    C().ResetType = Type;
    // The firmware expects this call not to return, so an exception unwinds out of the calling
    // driver. The fields are set first so that they are valid wherever it is caught.
    throw SystemReset{Type};
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, void** Address) {
    return Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;  // identity: no virtual map on the host
  }
};

// A null Nv gives an empty variable store; passing the store of an earlier core is what carries
// non-volatile variables into this boot.
FirmwareCore::FirmwareCore(Board& B, std::shared_ptr<CoreNvState> Nv)
    : Brd(B), NvState(Nv ? std::move(Nv) : std::make_shared<CoreNvState>()) {
  // A new boot: volatile variables are gone.
  for (auto It = NvState->Variables.begin(); It != NvState->Variables.end();)
    It = (It->second.Attributes & EFI_VARIABLE_NON_VOLATILE) ? std::next(It) : NvState->Variables.erase(It);

  // The arena starts over for each boot.
  UNPOISON(Arena(), ArenaNext);
  ArenaNext = 0;

  // The signatures are little-endian, so the low byte is the first letter: 0x42 is "B".
  Bs.Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  Bs.Hdr.HeaderSize = sizeof Bs;
  Bs.AllocatePool = CoreThunks::AllocatePool;
  Bs.FreePool = CoreThunks::FreePool;
  Bs.InstallProtocolInterface = CoreThunks::InstallProtocolInterface;
  Bs.UninstallProtocolInterface = CoreThunks::UninstallProtocolInterface;
  Bs.HandleProtocol = CoreThunks::HandleProtocol;
  Bs.LocateHandleBuffer = CoreThunks::LocateHandleBuffer;
  Bs.LocateProtocol = CoreThunks::LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = CoreThunks::InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = CoreThunks::UninstallMultipleProtocolInterfaces;
  Bs.Stall = CoreThunks::Stall;
  Bs.SetMem = CoreThunks::SetMem;
  Bs.CopyMem = CoreThunks::CopyMem;

  Rs.Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  Rs.Hdr.HeaderSize = sizeof Rs;
  Rs.GetVariable = CoreThunks::GetVariable;
  Rs.SetVariable = CoreThunks::SetVariable;
  Rs.ResetSystem = CoreThunks::ResetSystem;
  Rs.ConvertPointer = CoreThunks::ConvertPointer;

  St.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  St.Hdr.HeaderSize = sizeof St;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rs;
}

FirmwareCore::~FirmwareCore() {
  // Clears the pointer only if it is still this core, so destroying an old core after a new one
  // became active does not disconnect the new one.
  if (gActiveCore == this) gActiveCore = nullptr;
}

// ---- Images --------------------------------------------------------------------------------

EFI_HANDLE FirmwareCore::LoadImage(const std::string& Name) {
  auto Image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *Image = {};
  Image->Revision = 0x1000;
  Image->SystemTable = &St;
  Image->ImageCodeType = EfiBootServicesCode;
  Image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE Handle = nullptr;
  std::string Previous = Running;
  // The protocol entry is recorded under "core" instead of the driver now running. Install hooks
  // run inside this call and see that name too.
  Running = "core";
  Install(&Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, Image.get());
  Running = Previous;
  // Moving the unique_ptr does not move the protocol structure, so the pointer installed above
  // stays valid for as long as Images keeps the entry.
  Images[Handle] = std::move(Image);
  (void)Name;
  return Handle;
}

// Returns null for a handle that LoadImage did not create.
EFI_LOADED_IMAGE_PROTOCOL* FirmwareCore::LoadedImage(EFI_HANDLE Image) {
  auto It = Images.find(Image);
  return It == Images.end() ? nullptr : It->second.get();
}

// ---- Protocol database ----------------------------------------------------------------------

bool FirmwareCore::Absent(const EFI_GUID& Guid) const {
  for (auto& G : AbsentProtocols)
    if (GuidEquals(G, Guid)) return true;
  return false;
}

// The result points into HandleList, so it must not be kept across an Install that creates a
// handle or an Uninstall that removes one.
HandleRecord* FirmwareCore::Record(EFI_HANDLE Handle) {
  for (auto& H : HandleList)
    if (reinterpret_cast<EFI_HANDLE>(H.Id) == Handle) return &H;
  return nullptr;
}

EFI_STATUS FirmwareCore::Install(EFI_HANDLE* Handle, const EFI_GUID& Guid, void* Interface) {
  HandleRecord* R = nullptr;
  if (*Handle != nullptr) {
    R = Record(*Handle);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& E : R->Protocols)
      if (GuidEquals(E.Guid, Guid)) return EFI_INVALID_PARAMETER;  // already on this handle
  } else {
    // A handle is a number, not an address. NextHandle goes up by 0x10 each time and is not wound
    // back when a handle disappears, so a stale handle does not come to mean a new one.
    HandleList.push_back(HandleRecord{NextHandle, {}});
    NextHandle += 0x10;
    R = &HandleList.back();
    *Handle = reinterpret_cast<EFI_HANDLE>(R->Id);
  }
  R->Protocols.push_back(ProtocolEntry{Guid, Interface, Running});
  // Hooks get a copy of the handle, and R is not used from here on: a hook may install protocols
  // itself and make HandleList reallocate.
  EFI_HANDLE H = *Handle;
  for (auto& Hook : OnInstall) Hook(H, Guid, Interface);
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareCore::Uninstall(EFI_HANDLE Handle, const EFI_GUID& Guid, void* Interface) {
  HandleRecord* R = Record(Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  // GUID and interface must both match; the right protocol with another interface pointer gives
  // EFI_NOT_FOUND. Returning straight after the erase matters, since It and perhaps R are no
  // longer valid.
  for (auto It = R->Protocols.begin(); It != R->Protocols.end(); ++It)
    if (GuidEquals(It->Guid, Guid) && It->Interface == Interface) {
      R->Protocols.erase(It);
      if (R->Protocols.empty())
        HandleList.erase(HandleList.begin() + (R - HandleList.data()));  // the handle goes with its last protocol
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Installs under the owner name "platform". A null Handle creates a new one, which is returned;
// the status of Install is dropped, so a refused install returns the handle as passed.
EFI_HANDLE FirmwareCore::InstallPlatformProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE Handle) {
  std::string Previous = Running;
  Running = "platform";
  Install(&Handle, Guid, Interface);
  Running = Previous;
  return Handle;
}

// Looks at what is really installed: AbsentProtocols is not consulted, unlike in LocateProtocol.
void* FirmwareCore::Find(const EFI_GUID& Guid) const {
  for (auto& H : HandleList)
    for (auto& E : H.Protocols)
      if (GuidEquals(E.Guid, Guid)) return E.Interface;
  return nullptr;
}

std::vector<EFI_HANDLE> FirmwareCore::HandlesWith(const EFI_GUID& Guid) const {
  std::vector<EFI_HANDLE> Found;
  for (auto& H : HandleList)
    for (auto& E : H.Protocols)
      if (GuidEquals(E.Guid, Guid)) {
        Found.push_back(reinterpret_cast<EFI_HANDLE>(H.Id));
        break;
      }
  return Found;
}

// Null can mean an unknown handle, a protocol not on it, or a protocol installed with a null
// interface.
void* FirmwareCore::HandleInterface(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  for (auto& H : HandleList)
    if (reinterpret_cast<EFI_HANDLE>(H.Id) == Handle)
      for (auto& E : H.Protocols)
        if (GuidEquals(E.Guid, Guid)) return E.Interface;
  return nullptr;
}

// ---- Pool -----------------------------------------------------------------------------------------

EFI_STATUS FirmwareCore::Allocate(EFI_MEMORY_TYPE Type, size_t Size, void** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Type >= EfiMaxMemoryType || Type == EfiConventionalMemory || Type == EfiPersistentMemory)
    return EFI_INVALID_PARAMETER;
  // Counted after the argument checks, so rejected calls do not shift the numbering.
  // FailAllocationAt is 1-based and 0 turns it off; the failing call is counted too, so the next
  // one can succeed.
  ++Allocations;
  if (FailAllocationAt != 0 && Allocations == FailAllocationAt) return EFI_OUT_OF_RESOURCES;
  // For Size 20, Body is 32 and the block takes 96 bytes: 32 of red zone, 20 for the caller, then
  // 12 of padding and 32 of red zone. Size 0 still takes a 16-byte body, so each buffer has an
  // address of its own.
  size_t Body = RoundUp(Size == 0 ? 1 : Size);
  if (ArenaNext + 2 * kRedZone + Body > kArenaSize) return EFI_OUT_OF_RESOURCES;
  uint8_t* Base = Arena() + ArenaNext;
  ArenaNext += 2 * kRedZone + Body;
  // Has to come before the fills, which would otherwise trip on poison, and the fills before the
  // poisoning below.
  UNPOISON(Base, 2 * kRedZone + Body);
  std::memset(Base, kRedZoneFill, kRedZone);
  std::memset(Base + kRedZone, kFreshFill, Size);
  std::memset(Base + kRedZone + Size, kRedZoneFill, kRedZone + Body - Size);
  POISON(Base, kRedZone);
  // The tail zone starts right at Size, not at the rounded end, so an overrun of one byte is
  // caught.
  POISON(Base + kRedZone + Size, kRedZone + Body - Size);
  uint64_t Address = reinterpret_cast<uint64_t>(Base + kRedZone);
  Live[Address] = PoolBuffer{Address, Size, Type, Running, false};
  *Buffer = Base + kRedZone;
  return EFI_SUCCESS;
}

static bool RedZonesIntact(const PoolBuffer& B) {
  auto* Body = reinterpret_cast<uint8_t*>(B.Address);
  // Must match the layout made by Allocate: for Size 20 the tail is 32 + 32 - 20 = 44 bytes.
  size_t Tail = kRedZone + RoundUp(B.Size == 0 ? 1 : B.Size) - B.Size;
  // The check reads the zones itself, so they are opened for the comparison and closed again
  // whatever the outcome.
  UNPOISON(Body - kRedZone, kRedZone);
  UNPOISON(Body + B.Size, Tail);
  bool Ok = true;
  for (size_t I = 0; I < kRedZone; ++I) Ok = Ok && Body[-1 - ptrdiff_t(I)] == kRedZoneFill;
  for (size_t I = 0; I < Tail; ++I) Ok = Ok && Body[B.Size + I] == kRedZoneFill;
  POISON(Body - kRedZone, kRedZone);
  POISON(Body + B.Size, Tail);
  return Ok;
}

EFI_STATUS FirmwareCore::Free(void* Buffer) {
  // Live is keyed by start address, so a pointer into the middle of a buffer is treated as
  // foreign.
  auto It = Live.find(reinterpret_cast<uint64_t>(Buffer));
  if (It == Live.end()) {
    Brd.Fault("FreePool of " + Hex(reinterpret_cast<uint64_t>(Buffer)) +
              " which is not a live pool buffer (double free or foreign pointer) by " + Running);
    return EFI_INVALID_PARAMETER;
  }
  if (!RedZonesIntact(It->second))
    Brd.Fault("write outside pool buffer " + Hex(It->first) + " (" + std::to_string(It->second.Size) +
              " bytes, allocated by " + It->second.Owner + ")");
  // The fill makes stale reads recognisable even without the sanitizer. ArenaNext is not moved
  // back, so the space is not handed out again.
  std::memset(Buffer, kFreedFill, It->second.Size);
  POISON(Buffer, It->second.Size);
  Live.erase(It);
  return EFI_SUCCESS;
}

const PoolBuffer* FirmwareCore::FindBuffer(const void* Address) const {
  uint64_t A = reinterpret_cast<uint64_t>(Address);
  // Finds the first buffer starting after the address; the one before it is the only candidate.
  // With 20 bytes at 0x1000, 0x1013 belongs to it and 0x1014 does not.
  auto It = Live.upper_bound(A);
  if (It == Live.begin()) return nullptr;
  --It;
  // A zero-size buffer counts as one byte, so that its own start address is found.
  return A < It->first + std::max<size_t>(It->second.Size, 1) ? &It->second : nullptr;
}

// Exempts a buffer from leak reports; its red zones are still checked. Needs the exact start
// address, and an unknown pointer is ignored.
void FirmwareCore::Adopt(const void* Buffer) {
  auto It = Live.find(reinterpret_cast<uint64_t>(Buffer));
  if (It != Live.end()) It->second.Adopted = true;
}

// Covers buffers still live, since Free has already checked the others. With ReportLeaks false it
// tests red zones only, and nothing is released, so it can be called repeatedly during a boot.
void FirmwareCore::CheckPool(bool ReportLeaks) {
  for (auto& [Address, B] : Live) {
    if (!RedZonesIntact(B))
      Brd.Fault("write outside pool buffer " + Hex(Address) + " (" + std::to_string(B.Size) + " bytes, allocated by " +
                B.Owner + ")");
    // Memory the OS keeps (ACPI NVS, reserved, runtime data) is meant to outlive the boot.
    bool Transient = B.Type == EfiBootServicesData || B.Type == EfiLoaderData;
    if (ReportLeaks && Transient && !B.Adopted && B.Owner != "platform" && B.Owner != "core")
      Brd.Fault("leak: " + std::to_string(B.Size) + " bytes of boot-services pool at " + Hex(Address) +
                " allocated by " + B.Owner + " never freed");
  }
}

}  // namespace sim
