// The simulated firmware core: system table, boot and runtime services, the
// protocol database, a pool below 4 GiB with memory types and red zones,
// variables that survive a reset, and fault injection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "interfaces/uefi/loaded_image.h"
#include "sim/board/board.h"
#include "sim/profile/guid_text.h"

namespace sim {

// Thrown out of ResetSystem: ends the boot. The next boot starts from the
// board's persistent state.
struct SystemReset {
  EFI_RESET_TYPE Type;
};

struct PoolBuffer {
  uint64_t Address;
  size_t Size;
  EFI_MEMORY_TYPE Type;
  std::string Owner;  // the image that was running when it was allocated
  bool Adopted;       // handed over to a consumer outside the drivers
};

// The allocation that FailAllocationAt made fail.
struct FailedAllocation {
  uint64_t Sequence;  // 1-based, among the boot's pool allocations
  size_t Size;
  EFI_MEMORY_TYPE Type;
  std::string Owner;  // the image whose code asked for it
};

struct VariableKey {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator<(const VariableKey& O) const;
};

struct Variable {
  uint32_t Attributes;
  std::vector<uint8_t> Data;
};

// A SetVariable call that did not succeed, as the caller asked it.
struct FailedVariableWrite {
  std::u16string Name;
  EFI_GUID Guid;
  EFI_STATUS Status;
};

// Variables and anything else that outlives a boot at the core's level.
struct CoreNvState {
  std::map<VariableKey, Variable> Variables;
};

struct ProtocolEntry {
  EFI_GUID Guid;
  void* Interface;
  std::string Installer;  // image name, or "platform"
};

struct HandleRecord {
  uintptr_t Id;
  std::vector<ProtocolEntry> Protocols;
};

class FirmwareCore {
 public:
  FirmwareCore(Board& B, std::shared_ptr<CoreNvState> Nv = nullptr);
  ~FirmwareCore();
  FirmwareCore(const FirmwareCore&) = delete;
  FirmwareCore& operator=(const FirmwareCore&) = delete;

  Board& TheBoard() { return Brd; }
  EFI_SYSTEM_TABLE* SystemTable() { return &St; }
  EFI_BOOT_SERVICES* BootServices() { return &Bs; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &Rs; }
  CoreNvState& Nv() { return *NvState; }
  std::shared_ptr<CoreNvState> NvShared() { return NvState; }

  // ---- Images ---------------------------------------------------------------------
  // Creates an image handle carrying EFI_LOADED_IMAGE_PROTOCOL, and the image's own
  // system table: its pool services charge what they allocate to the image, also
  // when the image serves a call made by another image or by the platform.
  EFI_HANDLE LoadImage(const std::string& Name);
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage(EFI_HANDLE Image);
  // The system table the image is started with (the core's own for an unknown handle).
  EFI_SYSTEM_TABLE* ImageSystemTable(EFI_HANDLE Image);
  // The image whose code is running (allocations and installs are tagged with it).
  void SetRunningImage(const std::string& Name) { Running = Name; }
  const std::string& RunningImage() const { return Running; }

  // ---- Protocol database ---------------------------------------------------------------
  EFI_STATUS Install(EFI_HANDLE* Handle, const EFI_GUID& Guid, void* Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID& Guid, void* Interface);
  // Platform protocols (installed by the simulated platform, not by a driver). A typed
  // interface record is also exposed to images (below).
  EFI_HANDLE InstallPlatformProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE Handle = nullptr);
  template <class T>
    requires(!std::is_void_v<T>)
  EFI_HANDLE InstallPlatformProtocol(const EFI_GUID& Guid, T* Interface, EFI_HANDLE Handle = nullptr) {
    ExposeRecord(Interface, sizeof(T));
    return InstallPlatformProtocol(Guid, static_cast<void*>(Interface), Handle);
  }
  void* Find(const EFI_GUID& Guid) const;  // first instance, or null
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& Guid) const;
  const std::vector<HandleRecord>& Handles() const { return HandleList; }
  void* HandleInterface(EFI_HANDLE Handle, const EFI_GUID& Guid) const;

  // ---- Pool ----------------------------------------------------------------------------
  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, size_t Size, void** Buffer);
  EFI_STATUS Free(void* Buffer);
  const PoolBuffer* FindBuffer(const void* Address) const;  // the live buffer holding Address
  bool InPool(const void* Address) const;                   // pool memory of this boot, live or freed
  const std::map<uint64_t, PoolBuffer>& LiveBuffers() const { return Live; }
  uint64_t AllocationCount() const { return Allocations; }
  void Adopt(const void* Buffer);  // a consumer took ownership: not a leak
  // Checks red zones of every live buffer; reports leaks of boot-services data.
  void CheckPool(bool ReportLeaks);

  // ---- Records images read by pointer beyond the pool ---------------------------------------
  // The service tables, the loaded-image records and the interface records the platform
  // publishes live in host memory. The host build reaches them like any memory; an emulated
  // image sees exactly these, and an access anywhere else is a fault.
  void ExposeRecord(const void* Base, size_t Size);
  // The exposed record holding [Address, Address + Length), or null.
  const void* ExposedRecordAt(uint64_t Address, size_t Length) const;
  const std::map<uint64_t, size_t>& ExposedRecords() const { return Exposed; }

  // ---- Fault injection ----------------------------------------------------------------
  uint64_t FailAllocationAt = 0;                           // 1-based: that allocation fails with EFI_OUT_OF_RESOURCES
  std::vector<FailedAllocation>* AllocationLog = nullptr;  // when set, every allocation asked for, in order
  // 1-based, among the protocol installs driver code makes: that one fails with
  // EFI_OUT_OF_RESOURCES, as when the core's own allocation for it fails.
  uint64_t FailInstallAt = 0;
  uint64_t DriverInstalls = 0;
  std::optional<FailedAllocation> InjectedFailure;  // set when it did
  std::vector<EFI_GUID> AbsentProtocols;            // LocateProtocol and friends do not find these
  // HandleProtocol fails for these (handle, protocol) pairs although the handle carries the protocol.
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> UnobtainableInterfaces;

  // ---- Services log (for reports and tests) ---------------------------------------------
  uint64_t StalledMicroseconds = 0;
  bool ResetRequested = false;
  std::vector<FailedVariableWrite> FailedSetVariables;  // this boot's, in call order
  EFI_RESET_TYPE ResetType = EfiResetCold;

  // Registers a handler for a named service-level event, e.g. protocol installs.
  std::vector<std::function<void(EFI_HANDLE, const EFI_GUID&, void*)>> OnInstall;

 private:
  friend struct CoreServices;
  friend struct ImageServices;
  bool Absent(const EFI_GUID& Guid) const;
  HandleRecord* Record(EFI_HANDLE Handle);
  void ForgetVolatileVariables();
  void StartPool();  // the arena starts over for each boot

  Board& Brd;
  std::shared_ptr<CoreNvState> NvState;
  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rs{};
  std::vector<HandleRecord> HandleList;
  uintptr_t NextHandle = 0x1000;
  std::map<uint64_t, PoolBuffer> Live;
  uint64_t Allocations = 0;
  uint64_t ArenaNext = 0;
  std::map<uint64_t, size_t> Exposed;  // base -> size
  std::string Running = "platform";
  std::map<EFI_HANDLE, std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> Images;
  // Per image, in load order: its name and its own copies of the service tables.
  struct ImageTables {
    std::string Name;
    EFI_SYSTEM_TABLE St;
    EFI_BOOT_SERVICES Bs;
  };
  std::vector<std::unique_ptr<ImageTables>> ImageTableList;
};

// The pool arena every core allocates from, [Base, Base + Size), below 4 GiB.
struct PoolArenaRange {
  uint64_t Base, Size;
};
PoolArenaRange PoolArena();

// Runs a procedure host code was handed to run (an MP procedure, once per processor):
// a plain call, unless a runner of driver images installed a quicker way into its images
// than the fault a plain call into one takes.
using ProcedureCaller = void (*)(void(EFIAPI* Procedure)(void*), void* Argument);
void CallProcedure(void(EFIAPI* Procedure)(void*), void* Argument);
void SetProcedureCaller(ProcedureCaller Caller);

FirmwareCore* ActiveCore();
void SetActiveCore(FirmwareCore* C);

// The CRC-32 UEFI uses, as CalculateCrc32 gives it.
uint32_t Crc32(const uint8_t* Bytes, size_t Size);
std::string MemoryTypeName(EFI_MEMORY_TYPE Type);  // "EfiBootServicesData"
std::u16string ToU16(const std::string& S);
std::string FromU16(const std::u16string& S);

}  // namespace sim
