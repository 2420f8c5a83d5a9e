#include "sim/platform/firmware_volume.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace sim {

// ---- Volumes ------------------------------------------------------------------------------

void FirmwareVolume::AddFile(const std::vector<uint8_t>& File, uint8_t State) {
  uint8_t Erase = ErasePolarity ? 0xFF : 0x00;
  Image.resize(FfsAlignUp(Image.size(), FfsFileAlignment), Erase);
  size_t At = Image.size();
  Image.insert(Image.end(), File.begin(), File.end());
  if (File.size() >= sizeof(EFI_FFS_FILE_HEADER)) {
    uint8_t& Stored = Image[At + offsetof(EFI_FFS_FILE_HEADER, State)];
    if (State != 0) Stored = State;
    if (ErasePolarity) Stored = uint8_t(~Stored);
  }
}

bool FirmwareVolume::FindFile(const EFI_GUID& Name, ffs::FileInfo& Found) const {
  for (const auto& F : Walk().Files)
    if (F.Live() && F.DataChecksumOk && F.Type != EFI_FV_FILETYPE_FFS_PAD && GuidEquals(F.Name, Name)) {
      Found = F;
      return true;
    }
  return false;
}

// ---- Protocol members ------------------------------------------------------------------------

struct FvThunks {
  using Interface = FirmwareVolumes::Interface;

  static Interface* From(EFI_FIRMWARE_VOLUME_PROTOCOL* This) { return reinterpret_cast<Interface*>(This); }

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
      if (Size != 0) std::memcpy(Fresh, Data, Size);
      *Buffer = Fresh;
      *BufferSize = ReportedSize;
      return EFI_SUCCESS;
    }
    uint64_t Room = *BufferSize;
    uint64_t Copied = Size < Room ? Size : Room;
    if (Copied != 0) std::memcpy(*Buffer, Data, Copied);
    *BufferSize = Copied;
    return Copied < Size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadFile(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid, void** Buffer,
                                    UINTN* BufferSize, uint8_t* FoundType, uint32_t* FileAttributes,
                                    uint32_t* AuthenticationStatus) {
    if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
        FileAttributes == nullptr || AuthenticationStatus == nullptr)
      return EFI_INVALID_PARAMETER;
    Interface* I = From(This);
    FirmwareVolume& V = *I->Owner->Vols[I->Index].Data;
    FirmwareCore& Core = I->Owner->Plat.Core();

    EFI_STATUS Status = EFI_SUCCESS;
    ffs::FileInfo F;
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

  static EFI_STATUS EFIAPI ReadSection(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid,
                                       uint8_t SectionType, UINTN SectionInstance, void** Buffer, UINTN* BufferSize,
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
      for (const auto& S : Walk.Sections)
        if (S.Type == SectionType && Seen++ == SectionInstance) {
          Data = FileData + S.DataOffset;
          Size = S.DataSize;
          Status = EFI_SUCCESS;
          break;
        }
      if (Data == nullptr && Walk.Malformed) Status = EFI_VOLUME_CORRUPTED;
    }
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

  static EFI_STATUS EFIAPI GetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI SetVolumeAttributes(EFI_FIRMWARE_VOLUME_PROTOCOL* This, uint64_t* Attributes) {
    return EFI_UNSUPPORTED;
  }
};

FirmwareVolume& FirmwareVolumes::AddVolume(bool ErasePolarity, bool Unobtainable) {
  Entry E;
  E.Data = std::make_unique<FirmwareVolume>();
  E.Protocol = std::make_unique<Interface>();
  *E.Protocol = {};
  E.Protocol->Protocol.GetVolumeAttributes = FvThunks::GetVolumeAttributes;
  E.Protocol->Protocol.SetVolumeAttributes = FvThunks::SetVolumeAttributes;
  E.Protocol->Protocol.ReadFile = FvThunks::ReadFile;
  E.Protocol->Protocol.ReadSection = FvThunks::ReadSection;
  E.Protocol->Owner = this;
  E.Protocol->Index = Vols.size();
  E.Data->Index = Vols.size();
  E.Data->ErasePolarity = ErasePolarity;
  E.Data->Unobtainable = Unobtainable;
  E.Data->Handle = Plat.Core().InstallPlatformProtocol(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &E.Protocol->Protocol);
  if (Unobtainable) Plat.Core().UnobtainableInterfaces.push_back({E.Data->Handle, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID});
  Vols.push_back(std::move(E));
  return *Vols.back().Data;
}

}  // namespace sim

// ---- Profile ---------------------------------------------------------------------------------------

namespace sim {

namespace {

namespace fs = std::filesystem;

// "@build/..." and "@source/..." name build artefacts and source files; any other
// relative path is taken from the profile's own directory (for a built-in profile,
// the source tree's sim/boards).
fs::path ResolvePath(const Profile& P, const std::string& Text) {
  auto Under = [&](const char* Prefix, const char* Base) -> std::optional<fs::path> {
    std::string Lead = std::string(Prefix) + "/";
    if (Text.compare(0, Lead.size(), Lead) != 0) return std::nullopt;
    return fs::path(Base) / Text.substr(Lead.size());
  };
  const char* Build = std::getenv("FWSIM_BUILD_DIR");
  if (auto Path = Under("@build", Build != nullptr && *Build != 0 ? Build : FW_BINARY_DIR)) return *Path;
  if (auto Path = Under("@source", FW_SOURCE_DIR)) return *Path;
  fs::path Path(Text);
  if (Path.is_absolute()) return Path;
  std::error_code Ec;
  if (fs::is_regular_file(P.File, Ec)) return fs::path(P.File).parent_path() / Path;
  return fs::path(FW_SOURCE_DIR) / "sim" / "boards" / Path;
}

std::vector<uint8_t> ReadBinary(const Profile& P, const Json& Value, const std::string& Key) {
  if (!Value.is_string()) ThrowProfileError(P, Key, "expected a file path");
  fs::path Path = ResolvePath(P, Value.get<std::string>());
  std::ifstream In(Path, std::ios::binary);
  if (!In) ThrowProfileError(P, Key, "cannot read " + Path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ParseHex(const Profile& P, const Json& Value, const std::string& Key) {
  if (!Value.is_string()) ThrowProfileError(P, Key, "expected a string of hex digits");
  std::string Digits;
  for (char C : Value.get<std::string>()) {
    if (C == ' ' || C == '\n' || C == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(C)))
      ThrowProfileError(P, Key, std::string("'") + C + "' is not a hex digit");
    Digits += C;
  }
  if (Digits.size() % 2 != 0) ThrowProfileError(P, Key, "odd number of hex digits");
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < Digits.size(); I += 2) Bytes.push_back(uint8_t(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  return Bytes;
}

// "content" (hex) or "content_file" (a path): exactly one of them.
std::vector<uint8_t> Content(const Profile& P, const Json& Object, const std::string& Key) {
  bool Hex = Object.contains("content"), File = Object.contains("content_file");
  if (Hex == File) ThrowProfileError(P, Key, "give exactly one of \"content\" (hex) and \"content_file\" (a path)");
  return Hex ? ParseHex(P, Object["content"], Key + ".content")
             : ReadBinary(P, Object["content_file"], Key + ".content_file");
}

uint8_t Byte(const Profile& P, const Json& Value, const std::string& Key) {
  uint64_t V = ProfileNumber(P, Value, Key);
  if (V > 0xFF) ThrowProfileError(P, Key, "must fit in 8 bits");
  return uint8_t(V);
}

EFI_GUID Guid(const Profile& P, const Json& Value, const std::string& Key) {
  EFI_GUID G;
  if (!Value.is_string() || !ParseGuid(Value.get<std::string>(), G))
    ThrowProfileError(P, Key, "expected a GUID as \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\"");
  return G;
}

void AddProfileFile(const Profile& P, FirmwareVolume& V, const Json& F, const std::string& Key) {
  CheckKeys(P, F, Key,
            {"guid", "type", "attributes", "state", "checksum", "large", "content", "content_file", "sections", "ffs",
             "reported_size", "authentication_status"});
  std::vector<uint8_t> File;
  if (F.contains("ffs")) {
    for (const char* Own : {"guid", "type", "attributes", "checksum", "large", "content", "content_file", "sections"})
      if (F.contains(Own))
        ThrowProfileError(P, Key + "." + Own, "a prebuilt \"ffs\" file carries its own header and data");
    File = ReadBinary(P, F["ffs"], Key + ".ffs");
    if (File.size() < sizeof(EFI_FFS_FILE_HEADER)) ThrowProfileError(P, Key + ".ffs", "too short for an FFS file header");
  } else {
    if (!F.contains("guid")) ThrowProfileError(P, Key + ".guid", "missing: every file has a GUID name");
    EFI_GUID Name = Guid(P, F["guid"], Key + ".guid");
    std::vector<uint8_t> Data;
    uint8_t Type;
    if (F.contains("sections")) {
      if (F.contains("content") || F.contains("content_file"))
        ThrowProfileError(P, Key + ".sections", "give either \"sections\" or the raw content, not both");
      const Json& List = F["sections"];
      if (!List.is_array()) ThrowProfileError(P, Key + ".sections", "expected a list of sections");
      std::vector<std::vector<uint8_t>> Sections;
      for (size_t I = 0; I < List.size(); ++I) {
        std::string SKey = Key + ".sections[" + std::to_string(I) + "]";
        CheckKeys(P, List[I], SKey, {"type", "content", "content_file"});
        if (!List[I].contains("type")) ThrowProfileError(P, SKey + ".type", "missing");
        Sections.push_back(ffs::BuildSection(Byte(P, List[I]["type"], SKey + ".type"), Content(P, List[I], SKey)));
      }
      Data = ffs::JoinSections(Sections);
      Type = EFI_FV_FILETYPE_FREEFORM;
    } else {
      Data = Content(P, F, Key);
      Type = EFI_FV_FILETYPE_RAW;
    }
    if (F.contains("type")) Type = Byte(P, F["type"], Key + ".type");
    uint8_t Attributes = F.contains("attributes") ? Byte(P, F["attributes"], Key + ".attributes") : 0;
    bool Checksummed = F.contains("checksum") ? ProfileNumber(P, F["checksum"], Key + ".checksum") != 0 : true;
    bool Large = F.contains("large") && ProfileNumber(P, F["large"], Key + ".large") != 0;
    File = ffs::BuildFile(Name, Type, Attributes, Data, Checksummed, Large);
  }
  EFI_GUID Name;
  std::memcpy(&Name, File.data(), sizeof Name);
  std::string GuidKey = GuidToString(Name);
  if (F.contains("reported_size"))
    V.ReportedSize[GuidKey] = ProfileNumber(P, F["reported_size"], Key + ".reported_size");
  if (F.contains("authentication_status")) {
    uint64_t A = ProfileNumber(P, F["authentication_status"], Key + ".authentication_status");
    if (A > 0xFFFFFFFF) ThrowProfileError(P, Key + ".authentication_status", "must fit in 32 bits");
    V.AuthenticationStatus[GuidKey] = uint32_t(A);
  }
  V.AddFile(File, F.contains("state") ? Byte(P, F["state"], Key + ".state") : 0);
}

}  // namespace

void AttachFirmwareVolumes(Platform& P) {
  const Profile& Prof = P.BoardProfile();
  if (!Prof.Data.contains("firmware_volumes")) return;
  const Json& List = Prof.Data["firmware_volumes"];
  if (!List.is_array()) ThrowProfileError(Prof, "firmware_volumes", "expected a list of volumes");
  auto& Volumes = P.Add(std::make_unique<FirmwareVolumes>(P));
  for (size_t I = 0; I < List.size(); ++I) {
    std::string Key = "firmware_volumes[" + std::to_string(I) + "]";
    const Json& Entry = List[I];
    // A volume is a list of files, or an object with its files and its faults.
    const Json* Files = &Entry;
    std::string FilesKey = Key;
    bool ErasePolarity = true, Unobtainable = false;
    if (Entry.is_object()) {
      CheckKeys(Prof, Entry, Key, {"files", "erase_polarity", "unobtainable", "read_file_status", "stale_outputs"});
      if (!Entry.contains("files")) ThrowProfileError(Prof, Key + ".files", "missing");
      Files = &Entry["files"];
      FilesKey = Key + ".files";
      if (Entry.contains("erase_polarity"))
        ErasePolarity = ProfileNumber(Prof, Entry["erase_polarity"], Key + ".erase_polarity") != 0;
      if (Entry.contains("unobtainable"))
        Unobtainable = ProfileNumber(Prof, Entry["unobtainable"], Key + ".unobtainable") != 0;
    }
    if (!Files->is_array()) ThrowProfileError(Prof, FilesKey, "expected a list of files");
    FirmwareVolume& V = Volumes.AddVolume(ErasePolarity, Unobtainable);
    if (Entry.is_object() && Entry.contains("read_file_status")) {
      V.ReadFileStatus = ProfileNumber(Prof, Entry["read_file_status"], Key + ".read_file_status");
      if (!EFI_ERROR(V.ReadFileStatus))
        ThrowProfileError(Prof, Key + ".read_file_status", "must be an error status (bit 63 set)");
    }
    if (Entry.is_object() && Entry.contains("stale_outputs"))
      V.StaleOutputs = ProfileNumber(Prof, Entry["stale_outputs"], Key + ".stale_outputs") != 0;
    for (size_t J = 0; J < Files->size(); ++J)
      AddProfileFile(Prof, V, (*Files)[J], FilesKey + "[" + std::to_string(J) + "]");
  }
}

}  // namespace sim
