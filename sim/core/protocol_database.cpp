// Handles and the protocols installed on them, and the boot services that
// install, find and remove them.
#include <cstring>

#include "sim/core/services.h"

namespace sim {

// Only the boot services consult this list, through HandleProtocol, LocateProtocol and the handle
// searches. Find, HandlesWith and HandleInterface still see a listed protocol, because its entry
// stays in the database.
bool FirmwareCore::Absent(const EFI_GUID& Guid) const {
  for (auto& G : AbsentProtocols)
    if (GuidEquals(G, Guid)) return true;
  return false;
}

// Matches the handle's number and never dereferences it, so a stale or invented handle just gives
// null. The result points into HandleList, so adding or erasing a handle can invalidate it.
HandleRecord* FirmwareCore::Record(EFI_HANDLE Handle) {
  for (auto& H : HandleList)
    if (reinterpret_cast<EFI_HANDLE>(H.Id) == Handle) return &H;
  return nullptr;
}

// The injected failure comes before any change, so the database and *Handle stay as they were.
// DriverInstalls is incremented before the comparison and so starts at 1, which is why a
// FailInstallAt of 0 fails nothing. Installs running as "platform" or "core" are not counted.
EFI_STATUS FirmwareCore::Install(EFI_HANDLE* Handle, const EFI_GUID& Guid, void* Interface) {
  // What a core's own allocation failing inside a driver's install looks like.
  if (Running != "platform" && Running != "core" && ++DriverInstalls == FailInstallAt) return EFI_OUT_OF_RESOURCES;
  HandleRecord* R = nullptr;
  if (*Handle != nullptr) {
    R = Record(*Handle);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& E : R->Protocols)
      if (GuidEquals(E.Guid, Guid)) return EFI_INVALID_PARAMETER;  // already on this handle
  } else {
    // Ids run 0x1000, 0x1010, 0x1020 and are not reused after a handle goes, so an old handle
    // cannot come to mean a newer one.
    HandleList.push_back(HandleRecord{NextHandle, {}});
    NextHandle += 0x10;
    // Taken only after the push_back, which may move the records.
    R = &HandleList.back();
    *Handle = reinterpret_cast<EFI_HANDLE>(R->Id);
  }
  R->Protocols.push_back(ProtocolEntry{Guid, Interface, Running});
  // Hooks run once the entry is in place, so they can already look it up. They get a copy of the
  // handle, and R is not used again, since a hook that installs something may move the records.
  EFI_HANDLE H = *Handle;
  for (auto& Hook : OnInstall) Hook(H, Guid, Interface);
  return EFI_SUCCESS;
}

// GUID and interface pointer must both match: the right GUID with another pointer gives
// EFI_NOT_FOUND, an unknown handle EFI_INVALID_PARAMETER. The interface memory itself is left to
// its owner.
EFI_STATUS FirmwareCore::Uninstall(EFI_HANDLE Handle, const EFI_GUID& Guid, void* Interface) {
  HandleRecord* R = Record(Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  for (auto It = R->Protocols.begin(); It != R->Protocols.end(); ++It)
    if (GuidEquals(It->Guid, Guid) && It->Interface == Interface) {
      R->Protocols.erase(It);
      // R is turned into an index for the erase: a record two places after the first gives 2. Both
      // R and the iterator are dead afterwards, hence the immediate return.
      if (R->Protocols.empty())
        HandleList.erase(HandleList.begin() + (R - HandleList.data()));  // the handle goes with its last protocol
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// Running is switched for the call so that the entry is tagged "platform" and does not advance
// DriverInstalls. Handle is a by-value parameter: when it is null, Install writes the new handle
// into it, and that is what gets returned.
EFI_HANDLE FirmwareCore::InstallPlatformProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE Handle) {
  std::string Previous = Running;
  Running = "platform";
  Install(&Handle, Guid, Interface);
  Running = Previous;
  return Handle;
}

// The earliest handle in the list wins, then the earliest install on that handle.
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
        // Install refuses a second entry with the same GUID on a handle, so one match settles it.
        break;
      }
  return Found;
}

// Null can mean an unknown handle, a protocol the handle lacks, or an entry installed with a null
// interface.
void* FirmwareCore::HandleInterface(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  for (auto& H : HandleList)
    if (reinterpret_cast<EFI_HANDLE>(H.Id) == Handle)
      for (auto& E : H.Protocols)
        if (GuidEquals(E.Guid, Guid)) return E.Interface;
  return nullptr;
}

// ---- Boot services ------------------------------------------------------------------------

namespace {

// (GUID, interface) pairs up to the null GUID that ends the argument list.
std::vector<std::pair<const EFI_GUID*, void*>> ProtocolPairs(__builtin_ms_va_list& Args) {
  std::vector<std::pair<const EFI_GUID*, void*>> Pairs;
  for (;;) {
    // The GUID is read and tested before its interface, because no interface follows the closing
    // null. The arguments A, a, B, b, null give two pairs.
    const EFI_GUID* Guid = __builtin_va_arg(Args, const EFI_GUID*);
    if (Guid == nullptr) break;
    Pairs.push_back({Guid, __builtin_va_arg(Args, void*)});
  }
  return Pairs;
}

}  // namespace

EFI_STATUS EFIAPI CoreServices::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                         EFI_INTERFACE_TYPE Type, void* Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return C().Install(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI CoreServices::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                           void* Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return C().Uninstall(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI CoreServices::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  FirmwareCore& Core = C();
  // Tested before the handle, so a hidden protocol gives EFI_UNSUPPORTED even on an unknown
  // handle. The failing paths leave *Interface unwritten, unlike LocateProtocol, which nulls it
  // when nothing is found.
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

namespace {

// The handles a search finds, in database order; an error status for a search
// the core does not make.
EFI_STATUS SearchHandles(FirmwareCore& Core, EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                         std::vector<EFI_HANDLE>& Found) {
  if (SearchType == ByProtocol) {
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    // A hidden protocol leaves Found empty and so ends as EFI_NOT_FOUND, just like one nobody
    // installed.
    if (!CoreServices::IsAbsent(Core, *Protocol)) Found = Core.HandlesWith(*Protocol);
  } else if (SearchType == AllHandles) {
    for (auto& H : Core.Handles()) Found.push_back(reinterpret_cast<EFI_HANDLE>(H.Id));
  } else {
    return EFI_UNSUPPORTED;
  }
  return Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace

// Lets SearchHandles, a free function and no friend of FirmwareCore, reach the private Absent.
bool CoreServices::IsAbsent(const FirmwareCore& Core, const EFI_GUID& Protocol) { return Core.Absent(Protocol); }

EFI_STATUS EFIAPI CoreServices::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                             void* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer) {
  // Sizes are in bytes. A null Buffer is accepted with a size of 0, which is how a caller asks for
  // the size needed.
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS S = SearchHandles(C(), SearchType, Protocol, Found);
  if (EFI_ERROR(S)) return S;
  // Three 8-byte handles need 24 bytes: a caller offering 16 gets 24 back with
  // EFI_BUFFER_TOO_SMALL and no handles copied. Needed is never 0 here, since an empty search has
  // already returned.
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreServices::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                                   void* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  FirmwareCore& Core = C();
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS S = SearchHandles(Core, SearchType, Protocol, Found);
  if (EFI_ERROR(S)) return S;
  void* Array = nullptr;
  // An ordinary pool allocation: it is counted, can be the one FailAllocationAt hits, and belongs
  // to the running image, which has to free it. The outputs are written only once it has
  // succeeded.
  S = Core.Allocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Array);
  if (EFI_ERROR(S)) return S;
  std::memcpy(Array, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *NoHandles = Found.size();
  *Buffer = static_cast<EFI_HANDLE*>(Array);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreServices::LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  FirmwareCore& Core = C();
  if (Core.Absent(*Protocol)) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  for (auto& H : Core.HandleList)
    for (auto& E : H.Protocols)
      if (GuidEquals(E.Guid, *Protocol)) {
        *Interface = E.Interface;
        return EFI_SUCCESS;
      }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI CoreServices::InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<std::pair<const EFI_GUID*, void*>> Pairs = ProtocolPairs(Args);
  __builtin_ms_va_end(Args);
  FirmwareCore& Core = C();
  // With a null *Handle the first install creates the handle and the later pairs join it. If the
  // third pair fails, the first two are uninstalled, the new handle goes with its last protocol,
  // and the caller's null is restored.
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

EFI_STATUS EFIAPI CoreServices::UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<std::pair<const EFI_GUID*, void*>> Pairs = ProtocolPairs(Args);
  __builtin_ms_va_end(Args);
  FirmwareCore& Core = C();
  for (size_t I = 0; I < Pairs.size(); ++I) {
    EFI_STATUS S = Core.Uninstall(Handle, *Pairs[I].first, Pairs[I].second);
    // The caller sees EFI_INVALID_PARAMETER whichever error Uninstall gave, EFI_NOT_FOUND
    // included.
    if (EFI_ERROR(S)) {
      for (size_t J = 0; J < I; ++J) Core.Install(&Handle, *Pairs[J].first, Pairs[J].second);
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace sim
