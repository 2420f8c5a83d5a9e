// UEFI variables: kept in the machine's non-volatile state, so those with
// EFI_VARIABLE_NON_VOLATILE survive a reset and the others do not.
#include <cstring>

#include "sim/core/services.h"

namespace sim {

// The name decides first and the GUID breaks ties, so one name under two GUIDs is two variables.
// The byte order of the GUID has no meaning beyond being consistent, which is what the map needs.
bool VariableKey::operator<(const VariableKey& O) const {
  if (Name != O.Name) return Name < O.Name;
  return std::memcmp(&Guid, &O.Guid, sizeof Guid) < 0;
}

// Run when a core is constructed, so volatile variables disappear at the next boot rather than at
// the reset. erase returns the following element, which keeps the walk valid.
void FirmwareCore::ForgetVolatileVariables() {
  for (auto It = NvState->Variables.begin(); It != NvState->Variables.end();)
    It = (It->second.Attributes & EFI_VARIABLE_NON_VOLATILE) ? std::next(It) : NvState->Variables.erase(It);
}

EFI_STATUS EFIAPI CoreServices::GetVariable(const CHAR16* Name, const EFI_GUID* Guid, uint32_t* Attributes,
                                            UINTN* DataSize, void* Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  auto& Vars = C().NvState->Variables;
  auto It = Vars.find(VariableKey{Name, *Guid});
  if (It == Vars.end()) return EFI_NOT_FOUND;
  // Tested before Data, so a caller can ask for the size with *DataSize = 0 and a null Data: a
  // 4-byte variable then sets *DataSize to 4. Attributes is left untouched in this case.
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

static EFI_STATUS StoreVariable(CoreNvState& Nv, const CHAR16* Name, const EFI_GUID* Guid, uint32_t Attributes,
                                UINTN DataSize, const void* Data) {
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto& Vars = Nv.Variables;
  VariableKey Key{Name, *Guid};
  // Deletion comes before the checks of Data and the attribute bits, so a null Data is accepted
  // here. Deleting a variable that does not exist is an error.
  if (Attributes == 0 || DataSize == 0) {
    auto It = Vars.find(Key);
    if (It == Vars.end()) return EFI_NOT_FOUND;
    Vars.erase(It);
    return EFI_SUCCESS;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  if (!(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  // Any other attribute bit is refused, an append write for example, so a store replaces the whole
  // value.
  if (Attributes & ~uint32_t(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS))
    return EFI_INVALID_PARAMETER;
  auto It = Vars.find(Key);
  // An existing variable keeps its attributes; changing them means deleting it first.
  if (It != Vars.end() && It->second.Attributes != Attributes) return EFI_INVALID_PARAMETER;
  auto* Bytes = static_cast<const uint8_t*>(Data);
  Vars[Key] = Variable{Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize)};
  return EFI_SUCCESS;
}

// Failures are kept for the report: a flow that ignores the status leaves no other trace.
EFI_STATUS EFIAPI CoreServices::SetVariable(const CHAR16* Name, const EFI_GUID* Guid, uint32_t Attributes,
                                            UINTN DataSize, const void* Data) {
  FirmwareCore& Core = C();
  EFI_STATUS Status = StoreVariable(Core.Nv(), Name, Guid, Attributes, DataSize, Data);
  // This includes the deletion of a missing variable. A null name or GUID is recorded as an empty
  // one.
  if (EFI_ERROR(Status))
    Core.FailedSetVariables.push_back(
        {Name != nullptr ? std::u16string(Name) : std::u16string(),
         Guid != nullptr ? *Guid : EFI_GUID{}, Status});
  return Status;
}

}  // namespace sim
