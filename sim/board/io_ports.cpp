// I/O ports: the chipset's ports first, then the devices the blocks attach;
// anything else is a fault. Every write is logged in order.
#include "sim/board/board.h"
#include "sim/board/chipset.h"

namespace sim {

void Board::AddIoDevice(uint16_t Port, IoDevice Device) { IoDevices[Port] = std::move(Device); }

uint32_t Board::ReadPort(uint16_t Port, unsigned Width) {
  if (std::optional<uint32_t> Value = Chip->ReadPort(Port, Width)) return *Value;
  auto It = IoDevices.find(Port);
  if (It != IoDevices.end() && It->second.Read) return It->second.Read(*this, Port, Width);
  Fault("in" + std::to_string(8 * Width) + " from unmodelled port " + Hex(Port));
  return ~0u >> (32 - 8 * Width);
}

void Board::WritePort(uint16_t Port, unsigned Width, uint32_t Value) {
  IoLog.push_back({Port, Width, Value});
  if (Chip->WritePort(Port, Width, Value)) return;
  auto It = IoDevices.find(Port);
  if (It != IoDevices.end() && It->second.Write) {
    It->second.Write(*this, Port, Width, Value);
    return;
  }
  Fault("out" + std::to_string(8 * Width) + " to unmodelled port " + Hex(Port));
}

}  // namespace sim
