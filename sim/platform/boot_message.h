// The boot-message console behind BootMessageProtocol: it keeps every message shown.
#pragma once

#include <string>
#include <vector>

#include "interfaces/flashmirror/boot_message.h"
#include "sim/platform/platform.h"

namespace sim {

struct BootMessageConsole : PlatformComponent {
  explicit BootMessageConsole(Platform& P);  // publishes the protocol
  BootMessageProtocol Protocol{};
  std::vector<std::u16string> Messages;
  ~BootMessageConsole() override;
};

BootMessageConsole* FindBootMessageConsole(Platform& P);

}  // namespace sim
