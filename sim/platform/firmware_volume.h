// The firmware-volume protocol over simulated volumes that hold real FFS files
// (the profile's "firmware_volumes"; format in docs/board-profiles.md): the
// Framework form, the current form (EFI_FIRMWARE_VOLUME2_PROTOCOL) or both on
// each volume's handle (profile "core").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/framework/firmware_volume.h"
#include "interfaces/pi/firmware_volume2.h"
#include "sim/platform/ffs.h"
#include "sim/platform/platform.h"

namespace sim {

class FirmwareVolumes;

struct FirmwareVolume {
  size_t Index = 0;
  EFI_HANDLE Handle = nullptr;
  // The file area: files one after another on 8-byte boundaries, then erased space.
  std::vector<uint8_t> Image;
  bool ErasePolarity = true;

  // ---- Fault injection ---------------------------------------------------------------
  bool Unobtainable = false;                             // HandleProtocol on its handle fails
  EFI_STATUS ReadFileStatus = 0;                         // when an error: every ReadFile fails with it
  bool StaleOutputs = false;                             // a failing ReadFile leaves a buffer pointer and size behind
  uint8_t Stale[8] = {};                                 // where that stale pointer points
  std::map<std::string, uint64_t> ReportedSize;          // by file GUID: the size ReadFile reports
  std::map<std::string, uint32_t> AuthenticationStatus;  // by file GUID
  std::map<uint64_t, EFI_STATUS> SectionStatus;          // by section instance: ReadSection fails with it

  // Places a file (as a packaging tool writes it, erase polarity 0 form) at the
  // next 8-byte boundary; the state byte is stored in this volume's polarity.
  // A non-zero State replaces the written state (e.g. FfsFileStateWritten | EFI_FILE_DELETED).
  void AddFile(const std::vector<uint8_t>& File, uint8_t State = 0);
  ffs::VolumeWalk Walk() const { return ffs::WalkVolume(Image, ErasePolarity); }
  // The first live file of that name whose data checksum holds.
  bool FindFile(const EFI_GUID& Name, ffs::FileInfo& Found) const;
};

// One call of ReadFile or ReadSection, for reports and tests.
struct FvRead {
  size_t Volume;
  EFI_GUID Name;
  bool Section;
  uint8_t SectionType;
  uint64_t SectionInstance;
  EFI_STATUS Status;
  uint64_t Buffer;     // the buffer returned (0 when none)
  uint64_t Size;       // the size reported
  std::string Caller;  // the image that called
};

class FirmwareVolumes : public PlatformComponent {
 public:
  explicit FirmwareVolumes(Platform& P) : Plat(P) {}
  // The profile's volumes, each installed on its own handle in list order.
  FirmwareVolumes(Platform& P, const std::vector<FirmwareVolumeConfig>& Volumes);
  // A new empty volume, installed on its own handle.
  FirmwareVolume& AddVolume(bool ErasePolarity = true, bool Unobtainable = false);
  FirmwareVolume& Volume(size_t Index) { return *Vols.at(Index).Data; }
  size_t Count() const { return Vols.size(); }
  const std::vector<FvRead>& Reads() const { return Log; }

 private:
  template <class ProtocolType>
  struct Interface {
    ProtocolType Protocol;  // first: the interface pointer is this record
    FirmwareVolumes* Owner;
    size_t Index;
  };
  struct Entry {
    std::unique_ptr<Interface<EFI_FIRMWARE_VOLUME_PROTOCOL>> Protocol;
    std::unique_ptr<Interface<EFI_FIRMWARE_VOLUME2_PROTOCOL>> Protocol2;
    std::unique_ptr<FirmwareVolume> Data;
  };
  template <class ProtocolType>
  friend struct FvThunks;
  Platform& Plat;
  std::vector<Entry> Vols;
  std::vector<FvRead> Log;
};

}  // namespace sim
