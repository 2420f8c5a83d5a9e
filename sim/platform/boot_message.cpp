#include "sim/platform/boot_message.h"

namespace sim {

namespace {

// The member takes the string alone, so the console of the current boot is found through the core.
BootMessageConsole* gConsole = nullptr;

EFI_STATUS EFIAPI ShowMessage(const CHAR16* Message) {
  if (Message == nullptr) return EFI_INVALID_PARAMETER;
  if (gConsole != nullptr) gConsole->Messages.emplace_back(Message);
  return EFI_SUCCESS;
}

}  // namespace

BootMessageConsole::~BootMessageConsole() {
  if (gConsole == this) gConsole = nullptr;
}

BootMessageConsole* FindBootMessageConsole(Platform& P) { return P.Find<BootMessageConsole>(); }

BootMessageConsole::BootMessageConsole(Platform& P) {
  Protocol.ShowMessage = ShowMessage;
  gConsole = this;
  P.Core().InstallPlatformProtocol(BOOT_MESSAGE_PROTOCOL_GUID, &Protocol);
}

}  // namespace sim
