/*
 * Serves simulated firmware volumes through both forms of the firmware-volume protocol. Each
 * volume is a byte image plus two interface records that lead back to their owner and index. A
 * read goes from the record to the volume, walks the image for the named file, applies the
 * configured overrides and faults, hands the bytes out and logs the outcome. Nothing parsed is
 * cached, so files may be added after a volume is published and the next read finds them.
 */
#include "sim/platform/firmware_volume.h"

#include <cstring>

namespace sim {

// ---- Volumes ------------------------------------------------------------------------------

void FirmwareVolume::AddFile(const std::vector<uint8_t>& File, uint8_t State) {
  // The alignment gap is filled with the volume's erased value. With 8-byte alignment, a 29-byte
  // image grows to 32 before the file goes in.
  uint8_t Erase = ErasePolarity ? 0xFF : 0x00;
  Image.resize(FfsAlignUp(Image.size(), FfsFileAlignment), Erase);
  size_t At = Image.size();
  Image.insert(Image.end(), File.begin(), File.end());
  if (File.size() >= sizeof(EFI_FFS_FILE_HEADER)) {
    uint8_t& Stored = Image[At + offsetof(EFI_FFS_FILE_HEADER, State)];
    // The replacement comes before the inversion, so State is given in polarity 0 form like the
    // file itself. A state of 0x07 is stored as 0xF8 when the polarity is 1.
    if (State != 0) Stored = State;
    if (ErasePolarity) Stored = uint8_t(~Stored);
  }
}

bool FirmwareVolume::FindFile(const EFI_GUID& Name, ffs::FileInfo& Found) const {
  // The loop keeps the temporary walk alive until it ends. Volume order decides between
  // duplicates: a deleted or damaged namesake is passed over and the first file that meets every
  // condition wins.
  for (const auto& F : Walk().Files)
    if (F.Live() && F.DataChecksumOk && F.Type != EFI_FV_FILETYPE_FFS_PAD && GuidEquals(F.Name, Name)) {
      Found = F;
      return true;
    }
  return false;
}

// ---- Protocol members ------------------------------------------------------------------------

// The members of both forms: their signatures differ only in This.
template <class ProtocolType>
struct FvThunks {
  using Interface = FirmwareVolumes::Interface<ProtocolType>;

  static Interface* From(ProtocolType* This) { return reinterpret_cast<Interface*>(This); }

  static void Record(Interface* I, const EFI_GUID& Name, bool Section, uint8_t Type, uint64_t Instance,
                     EFI_STATUS Status, const void* Buffer, uint64_t Size) {
    FirmwareCore& Core = I->Owner->Plat.Core();
    I->Owner->Log.push_back(FvRead{I->Index, Name, Section, Type, Instance, Status, reinterpret_cast<uint64_t>(Buffer),
                                   Size, Core.RunningImage()});
  }

  // Hands Data out as the protocol does: into a new pool buffer when *Buffer is null,
  // otherwise into the caller's buffer of *BufferSize bytes, truncated with a warning.
  static EFI_STATUS Deliver(FirmwareCore& Core, const uint8_t* Data, uint64_t Size, void** Buffer, UINTN* BufferSize,
                            uint64_t ReportedSize) {
    if (*Buffer == nullptr) {
      void* Fresh = nullptr;
      EFI_STATUS Status = Core.Allocate(EfiBootServicesData, Size, &Fresh);
      if (EFI_ERROR(Status)) return Status;
      // The allocation and the copy use the real size while *BufferSize gets ReportedSize, so an
      // override can announce more or fewer bytes than the buffer holds.
      if (Size != 0) std::memcpy(Fresh, Data, Size);
      *Buffer = Fresh;
      *BufferSize = ReportedSize;
      return EFI_SUCCESS;
    }
    // For 100 bytes of data and room for 64, 64 are copied, *BufferSize becomes 64 and the warning
    // is returned. A warning is not an EFI_ERROR, so both callers still fill in their other
    // outputs. ReportedSize plays no part here.
    uint64_t Room = *BufferSize;
    uint64_t Copied = Size < Room ? Size : Room;
    if (Copied != 0) std::memcpy(*Buffer, Data, Copied);
    *BufferSize = Copied;
    return Copied < Size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadFile(ProtocolType* This, const EFI_GUID* NameGuid, void** Buffer, UINTN* BufferSize,
                                    uint8_t* FoundType, uint32_t* FileAttributes, uint32_t* AuthenticationStatus) {
    // Buffer is missing from this check because null is a valid request here, unlike in
    // ReadSection.
    if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
        FileAttributes == nullptr || AuthenticationStatus == nullptr)
      return EFI_INVALID_PARAMETER;
    Interface* I = From(This);
    FirmwareVolume& V = *I->Owner->Vols[I->Index].Data;
    FirmwareCore& Core = I->Owner->Plat.Core();

    EFI_STATUS Status = EFI_SUCCESS;
    ffs::FileInfo F;
    // The injected status is tested before the lookup, so it comes back even for a name the volume
    // does not hold.
    if (EFI_ERROR(V.ReadFileStatus)) {
      Status = V.ReadFileStatus;
      if (V.StaleOutputs && Buffer != nullptr) {
        *Buffer = V.Stale;
        *BufferSize = sizeof V.Stale;
      }
    } else if (!V.FindFile(*NameGuid, F)) {
      Status = EFI_NOT_FOUND;
    }
    if (EFI_ERROR(Status)) {
      Record(I, *NameGuid, false, 0, 0, Status, nullptr, 0);
      return Status;
    }

    // Overrides are keyed by the GUID's text, made the same way in the constructor. The count
    // comes before the subscript because subscripting a map adds a missing key.
    std::string Key = GuidToString(*NameGuid);
    uint64_t Size = F.DataSize();
    uint64_t Reported = V.ReportedSize.count(Key) ? V.ReportedSize[Key] : Size;
    const uint8_t* Data = V.Image.data() + F.Offset + F.HeaderSize;
    if (Buffer == nullptr) {
      *BufferSize = Reported;  // a query for size, type and attributes only
    } else {
      Status = Deliver(Core, Data, Size, Buffer, BufferSize, Reported);
    }
    if (!EFI_ERROR(Status)) {
      *FoundType = F.Type;
      *FileAttributes = ffs::FvFileAttributes(F.Attributes);
      *AuthenticationStatus = V.AuthenticationStatus.count(Key) ? V.AuthenticationStatus[Key] : 0;
    }
    Record(I, *NameGuid, false, 0, 0, Status, Buffer != nullptr && !EFI_ERROR(Status) ? *Buffer : nullptr,
           EFI_ERROR(Status) ? 0 : *BufferSize);
    return Status;
  }

  static EFI_STATUS EFIAPI ReadSection(ProtocolType* This, const EFI_GUID* NameGuid, uint8_t SectionType,
                                       UINTN SectionInstance, void** Buffer, UINTN* BufferSize,
                                       uint32_t* AuthenticationStatus) {
    if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
        AuthenticationStatus == nullptr)
      return EFI_INVALID_PARAMETER;
    Interface* I = From(This);
    FirmwareVolume& V = *I->Owner->Vols[I->Index].Data;
    FirmwareCore& Core = I->Owner->Plat.Core();

    EFI_STATUS Status = EFI_NOT_FOUND;
    const uint8_t* Data = nullptr;
    uint64_t Size = 0;
    ffs::FileInfo F;
    // Raw and pad files carry no sections.
    if (V.FindFile(*NameGuid, F) && F.Type != EFI_FV_FILETYPE_RAW) {
      const uint8_t* FileData = V.Image.data() + F.Offset + F.HeaderSize;
      ffs::SectionWalk Walk = ffs::WalkSections(FileData, F.DataSize());
      UINTN Seen = 0;
      // Seen advances only on sections of the wanted type, because && skips the increment
      // otherwise. Instance 1 of type A in A, B, A is therefore the third section.
      for (const auto& S : Walk.Sections)
        if (S.Type == SectionType && Seen++ == SectionInstance) {
          Data = FileData + S.DataOffset;
          Size = S.DataSize;
          Status = EFI_SUCCESS;
          break;
        }
      // Damage counts only when the section was not reached; one that lies before the damaged
      // header is still served.
      if (Data == nullptr && Walk.Malformed) Status = EFI_VOLUME_CORRUPTED;
    }
    // Keyed by instance alone, so the status applies whatever file and type is asked for, and it
    // replaces the lookup's own result.
    if (auto Fail = V.SectionStatus.find(SectionInstance); Fail != V.SectionStatus.end()) Status = Fail->second;
    if (!EFI_ERROR(Status)) Status = Deliver(Core, Data, Size, Buffer, BufferSize, Size);
    if (!EFI_ERROR(Status)) {
      std::string Key = GuidToString(*NameGuid);
      *AuthenticationStatus = V.AuthenticationStatus.count(Key) ? V.AuthenticationStatus[Key] : 0;
    }
    Record(I, *NameGuid, true, SectionType, SectionInstance, Status, EFI_ERROR(Status) ? nullptr : *Buffer,
           EFI_ERROR(Status) ? 0 : *BufferSize);
    return Status;
  }

  static EFI_STATUS EFIAPI GetVolumeAttributes(ProtocolType* This, uint64_t* Attributes) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SetVolumeAttributes(ProtocolType* This, uint64_t* Attributes) { return EFI_UNSUPPORTED; }

  static std::unique_ptr<Interface> Make(FirmwareVolumes* Owner, size_t Index) {
    auto I = std::make_unique<Interface>();
    *I = {};
    I->Protocol.GetVolumeAttributes = GetVolumeAttributes;
    I->Protocol.SetVolumeAttributes = SetVolumeAttributes;
    I->Protocol.ReadFile = ReadFile;
    I->Protocol.ReadSection = ReadSection;
    I->Owner = Owner;
    I->Index = Index;
    return I;
  }
};

FirmwareVolume& FirmwareVolumes::AddVolume(bool ErasePolarity, bool Unobtainable) {
  Entry E;
  E.Data = std::make_unique<FirmwareVolume>();
  // Both records take the index this entry will have after the push_back below, so nothing may be
  // added to Vols in between.
  E.Protocol = FvThunks<EFI_FIRMWARE_VOLUME_PROTOCOL>::Make(this, Vols.size());
  E.Protocol2 = FvThunks<EFI_FIRMWARE_VOLUME2_PROTOCOL>::Make(this, Vols.size());
  E.Data->Index = Vols.size();
  E.Data->ErasePolarity = ErasePolarity;
  E.Data->Unobtainable = Unobtainable;
  FirmwareCore& Core = Plat.Core();
  // A null handle asks for a new one. The second install reuses the first's handle, so both forms
  // sit on one handle when both are published.
  EFI_HANDLE Handle = nullptr;
  if (Plat.Publishes().Older())
    Handle = Core.InstallPlatformProtocol(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &E.Protocol->Protocol);
  if (Plat.Publishes().Current())
    Handle = Core.InstallPlatformProtocol(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &E.Protocol2->Protocol, Handle);
  E.Data->Handle = Handle;
  if (Unobtainable) {
    Core.UnobtainableInterfaces.push_back({Handle, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID});
    Core.UnobtainableInterfaces.push_back({Handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID});
  }
  // Moving the entry does not disturb the installed interfaces or references to volumes, because
  // records and data live on the heap behind unique_ptr.
  Vols.push_back(std::move(E));
  return *Vols.back().Data;
}

// ---- The profile's volumes ---------------------------------------------------------------

FirmwareVolumes::FirmwareVolumes(Platform& P, const std::vector<FirmwareVolumeConfig>& Volumes) : Plat(P) {
  for (const FirmwareVolumeConfig& C : Volumes) {
    FirmwareVolume& V = AddVolume(C.ErasePolarity, C.Unobtainable);
    V.ReadFileStatus = C.ReadFileStatus;
    V.StaleOutputs = C.StaleOutputs;
    for (const FirmwareFileConfig& F : C.Files) {
      EFI_GUID Name;
      std::memcpy(&Name, F.File.data(), sizeof Name);
      std::string Key = GuidToString(Name);
      if (F.ReportedSize) V.ReportedSize[Key] = *F.ReportedSize;
      if (F.AuthenticationStatus) V.AuthenticationStatus[Key] = *F.AuthenticationStatus;
      V.AddFile(F.File, F.State);
    }
  }
}

}  // namespace sim
