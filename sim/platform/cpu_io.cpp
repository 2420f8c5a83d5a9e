// The Framework CPU I/O protocol: port and memory accesses forwarded to the board.
#include "sim/platform/cpu_io.h"

namespace sim {

namespace {

// Codes 0 to 3 give 1, 2, 4 and 8 bytes. A larger code gives 0, which the four access functions
// refuse.
unsigned WidthBytes(uint32_t Width) { return Width <= 3 ? 1u << (Width & 3) : 0; }

// Looked up at each access, so accesses go to the board active at that moment; there must be one.
Board& TheBoard() { return *ActiveBoard(); }

EFI_STATUS EFIAPI IoRead(EFI_CPU_IO_PROTOCOL*, uint32_t Width, uint64_t Address, UINTN Count, void* Buffer) {
  unsigned Bytes = WidthBytes(Width);
  if (Bytes == 0 || Bytes == 8 || Buffer == nullptr || Address + Count * Bytes > 0x10000) return EFI_INVALID_PARAMETER;
  auto* Out = static_cast<uint8_t*>(Buffer);
  for (UINTN I = 0; I < Count; ++I) {
    uint32_t V = TheBoard().ReadPort(uint16_t(Address), Bytes);
    // The low byte is stored first whatever the host's byte order: a 2-byte value 0x1234 becomes
    // 34 12.
    for (unsigned B = 0; B < Bytes; ++B) Out[I * Bytes + B] = uint8_t(V >> (8 * B));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IoWrite(EFI_CPU_IO_PROTOCOL*, uint32_t Width, uint64_t Address, UINTN Count, void* Buffer) {
  unsigned Bytes = WidthBytes(Width);
  if (Bytes == 0 || Bytes == 8 || Buffer == nullptr || Address + Count * Bytes > 0x10000) return EFI_INVALID_PARAMETER;
  auto* In = static_cast<const uint8_t*>(Buffer);
  for (UINTN I = 0; I < Count; ++I) {
    uint32_t V = 0;
    for (unsigned B = 0; B < Bytes; ++B) V |= uint32_t(In[I * Bytes + B]) << (8 * B);
    TheBoard().WritePort(uint16_t(Address), Bytes, V);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemRead(EFI_CPU_IO_PROTOCOL*, uint32_t Width, uint64_t Address, UINTN Count, void* Buffer) {
  unsigned Bytes = WidthBytes(Width);
  if (Bytes == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* Out = static_cast<uint8_t*>(Buffer);
  for (UINTN I = 0; I < Count; ++I) {
    // Each element lies one width further on: 4-byte reads from 0x1000 go to 0x1000, 0x1004 and
    // 0x1008.
    uint64_t V = TheBoard().ReadMmio(Address + I * Bytes, Bytes);
    for (unsigned B = 0; B < Bytes; ++B) Out[I * Bytes + B] = uint8_t(V >> (8 * B));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemWrite(EFI_CPU_IO_PROTOCOL*, uint32_t Width, uint64_t Address, UINTN Count, void* Buffer) {
  unsigned Bytes = WidthBytes(Width);
  if (Bytes == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* In = static_cast<const uint8_t*>(Buffer);
  for (UINTN I = 0; I < Count; ++I) {
    uint64_t V = 0;
    // The widening must precede the shift, since bytes 4 to 7 move by 32 to 56 bits.
    for (unsigned B = 0; B < Bytes; ++B) V |= uint64_t(In[I * Bytes + B]) << (8 * B);
    TheBoard().WriteMmio(Address + I * Bytes, Bytes, V);
  }
  return EFI_SUCCESS;
}

// The order is positional, read before write in each pair. The signatures are identical, so a swap
// would still compile.
const EFI_CPU_IO_PROTOCOL kCpuIo{{MemRead, MemWrite}, {IoRead, IoWrite}};

}  // namespace

// Pointers to the two members are published, so this object must stay in place while the protocols
// are in use.
CpuIo::CpuIo(Platform& P) : Protocol(kCpuIo), Protocol2(kCpuIo) {
  EFI_HANDLE Handle = nullptr;
  if (P.Publishes().Older()) Handle = P.Core().InstallPlatformProtocol(EFI_CPU_IO_PROTOCOL_GUID, &Protocol);
  // When both generations are published, the second protocol is given the handle of the first;
  // otherwise Handle is still null.
  if (P.Publishes().Current()) P.Core().InstallPlatformProtocol(EFI_CPU_IO2_PROTOCOL_GUID, &Protocol2, Handle);
}

}  // namespace sim
