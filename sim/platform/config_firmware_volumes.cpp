// "firmware_volumes": each volume's FFS files, built (or read prebuilt) here,
// and the faults a volume can have.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "sim/platform/config_parsers.h"
#include "sim/platform/ffs.h"

namespace sim {

namespace {

namespace fs = std::filesystem;

// A volume lives in the flash part, and the largest part a board has is 64 MiB:
// no file a volume is built from can be larger.
constexpr uint64_t kMaxFileBytes = 64ull << 20;
// Real images carry a few hundred files in fewer than ten volumes; these bounds
// are far above that and stop a runaway list before it costs seconds and memory.
constexpr size_t kMaxVolumes = 64;
constexpr size_t kMaxFilesPerVolume = 1024;
constexpr size_t kMaxSectionsPerFile = 256;

// "@build/..." and "@source/..." name build artefacts and source files; any other
// relative path is taken from the profile's own directory (for a built-in profile,
// the source tree's sim/boards).
fs::path ResolvePath(const Profile& P, const std::string& Text) {
  // The prefix counts only when a slash follows it: "@build/a.bin" becomes Base/a.bin, while
  // "@buildx/a.bin" or a bare "@build" gives nullopt and is then handled like an ordinary path.
  auto Under = [&](const char* Prefix, const char* Base) -> std::optional<fs::path> {
    std::string Lead = std::string(Prefix) + "/";
    if (Text.compare(0, Lead.size(), Lead) != 0) return std::nullopt;
    return fs::path(Base) / Text.substr(Lead.size());
  };
  // The environment overrides the compiled-in build directory. An empty value counts as unset,
  // because joining a path to an empty base would make it relative to the current directory.
  const char* Build = std::getenv("FWSIM_BUILD_DIR");
  if (auto Path = Under("@build", Build != nullptr && *Build != 0 ? Build : FW_BINARY_DIR)) return *Path;
  if (auto Path = Under("@source", FW_SOURCE_DIR)) return *Path;
  fs::path Path(Text);
  if (Path.is_absolute()) return Path;
  if (ActiveProfileFiles().IsRegularFile(P.File)) return fs::path(P.File).parent_path() / Path;
  return fs::path(FW_SOURCE_DIR) / "sim" / "boards" / Path;
}

std::vector<uint8_t> ReadBinary(const ProfileReader& R, const Json& Value, const std::string& Key) {
  std::string Text = R.String(Value, Key, "expected a file path");
  // Refused before the path is resolved, since joining an empty name to a directory yields the
  // directory itself.
  if (Text.empty()) R.Fail(Key, "an empty file name");
  fs::path Path = ResolvePath(R.Source(), Text);
  return R.File(Path.string(), Key, kMaxFileBytes);
}

// Blanks, newlines and tabs are dropped before the digits are paired, so they may even split a
// byte: "0 1F F" gives 01 FF.
std::vector<uint8_t> ParseHex(const ProfileReader& R, const Json& Value, const std::string& Key) {
  std::string Text = R.String(Value, Key, "expected a string of hex digits");
  std::string Digits;
  for (char C : Text) {
    if (C == ' ' || C == '\n' || C == '\t') continue;
    // The cast matters for bytes above 0x7F: where char is signed they are negative, and isxdigit
    // is undefined for such values.
    if (!std::isxdigit(static_cast<unsigned char>(C))) R.Fail(Key, std::string("'") + C + "' is not a hex digit");
    Digits += C;
  }
  // Must come before the pairing loop, whose last substr would otherwise hold a single digit:
  // "ABC" would turn into AB 0C.
  if (Digits.size() % 2 != 0) R.Fail(Key, "odd number of hex digits");
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < Digits.size(); I += 2) Bytes.push_back(uint8_t(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  return Bytes;
}

// "content" (hex) or "content_file" (a path): exactly one of them.
std::vector<uint8_t> Content(const ProfileReader& R, const Json& Object, const std::string& Key) {
  bool Hex = Object.contains("content"), File = Object.contains("content_file");
  // The flags are equal when both keys are given and also when neither is, so one comparison
  // catches the two wrong cases.
  if (Hex == File) R.Fail(Key, "give exactly one of \"content\" (hex) and \"content_file\" (a path)");
  return Hex ? ParseHex(R, Object["content"], Key + ".content")
             : ReadBinary(R, Object["content_file"], Key + ".content_file");
}

uint8_t Byte(const ProfileReader& R, const Json& Value, const std::string& Key) {
  return R.U8(Value, Key, "must fit in 8 bits");
}

// A file built from its name, type and content (or sections).
std::vector<uint8_t> BuildFile(const ProfileReader& R, const Json& F, const std::string& Key) {
  if (!F.contains("guid")) R.Fail(Key + ".guid", "missing: every file has a GUID name");
  EFI_GUID Name = R.Guid(F["guid"], Key + ".guid", "expected a GUID as \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\"");
  std::vector<uint8_t> Data;
  uint8_t Type;
  if (F.contains("sections")) {
    // Content is not called for the file itself on this branch, so the clash has to be caught here
    // or the raw content would be dropped silently.
    if (F.contains("content") || F.contains("content_file"))
      R.Fail(Key + ".sections", "give either \"sections\" or the raw content, not both");
    const Json& List = F["sections"];
    if (!List.is_array()) R.Fail(Key + ".sections", "expected a list of sections");
    if (List.size() > kMaxSectionsPerFile)
      R.Fail(Key + ".sections", "more than " + std::to_string(kMaxSectionsPerFile) + " sections");
    std::vector<std::vector<uint8_t>> Sections;
    for (size_t I = 0; I < List.size(); ++I) {
      std::string SKey = Key + ".sections[" + std::to_string(I) + "]";
      R.Keys(List[I], SKey, {"type", "content", "content_file"});
      if (!List[I].contains("type")) R.Fail(SKey + ".type", "missing");
      // The content has always been checked before the type.
      std::vector<uint8_t> SectionData = Content(R, List[I], SKey);
      Sections.push_back(ffs::BuildSection(Byte(R, List[I]["type"], SKey + ".type"), SectionData));
    }
    Data = ffs::JoinSections(Sections);
    Type = EFI_FV_FILETYPE_FREEFORM;
  } else {
    Data = Content(R, F, Key);
    Type = EFI_FV_FILETYPE_RAW;
  }
  // An explicit "type" replaces the default chosen above, FREEFORM for a file of sections and RAW
  // for plain content. Whether the type suits the data is not checked.
  if (F.contains("type")) Type = Byte(R, F["type"], Key + ".type");
  uint8_t Attributes = F.contains("attributes") ? Byte(R, F["attributes"], Key + ".attributes") : 0;
  bool Checksummed = F.contains("checksum") ? R.Flag(F["checksum"], Key + ".checksum") : true;
  // Forces the large header. Leaving the key out or giving false does not rule that header out,
  // since ffs::BuildFile still picks it when the data is too big for a 24-bit size.
  bool Large = F.contains("large") && R.Flag(F["large"], Key + ".large");
  return ffs::BuildFile(Name, Type, Attributes, Data, Checksummed, Large);
}

// Takes the file's bytes from a prebuilt image ("ffs") or from BuildFile, then reads the values
// kept beside them. The reported size, authentication status and state go into their own fields,
// and the bytes in C.File are not changed to match.
FirmwareFileConfig ParseFile(const ProfileReader& R, const Json& F, const std::string& Key) {
  R.Keys(F, Key,
         {"guid", "type", "attributes", "state", "checksum", "large", "content", "content_file", "sections", "ffs",
          "reported_size", "authentication_status"});
  FirmwareFileConfig C;
  if (F.contains("ffs")) {
    // The key check above allows the keys of both forms together, so a mix of the two is noticed
    // only here.
    for (const char* Own : {"guid", "type", "attributes", "checksum", "large", "content", "content_file", "sections"})
      if (F.contains(Own)) R.Fail(Key + "." + Own, "a prebuilt \"ffs\" file carries its own header and data");
    C.File = ReadBinary(R, F["ffs"], Key + ".ffs");
    // Only the length is tested, so that a whole header is present; its size, checksums and state
    // are not compared with the data here.
    if (C.File.size() < sizeof(EFI_FFS_FILE_HEADER)) R.Fail(Key + ".ffs", "too short for an FFS file header");
  } else {
    C.File = BuildFile(R, F, Key);
  }
  if (F.contains("reported_size")) C.ReportedSize = R.U64(F["reported_size"], Key + ".reported_size");
  if (F.contains("authentication_status"))
    C.AuthenticationStatus = R.U32(F["authentication_status"], Key + ".authentication_status", "must fit in 32 bits");
  if (F.contains("state")) C.State = Byte(R, F["state"], Key + ".state");
  return C;
}

// A volume is a list of files, or an object with its files and its faults.
FirmwareVolumeConfig ParseVolume(const ProfileReader& R, const Json& Entry, const std::string& Key) {
  FirmwareVolumeConfig C;
  // Files points at the entry itself or at its "files" member, so the checks and the loop below
  // serve both forms. FilesKey follows it to keep the error paths exact: firmware_volumes[0][2]
  // for a plain list, firmware_volumes[0].files[2] for an object.
  const Json* Files = &Entry;
  std::string FilesKey = Key;
  if (Entry.is_object()) {
    R.Keys(Entry, Key, {"files", "erase_polarity", "unobtainable", "read_file_status", "stale_outputs"});
    if (!Entry.contains("files")) R.Fail(Key + ".files", "missing");
    Files = &Entry["files"];
    FilesKey = Key + ".files";
    if (Entry.contains("erase_polarity")) C.ErasePolarity = R.Flag(Entry["erase_polarity"], Key + ".erase_polarity");
    if (Entry.contains("unobtainable")) C.Unobtainable = R.Flag(Entry["unobtainable"], Key + ".unobtainable");
  }
  if (!Files->is_array()) R.Fail(FilesKey, "expected a list of files");
  if (Files->size() > kMaxFilesPerVolume)
    R.Fail(FilesKey, "more than " + std::to_string(kMaxFilesPerVolume) + " files in one volume");
  if (Entry.is_object() && Entry.contains("read_file_status")) {
    C.ReadFileStatus = R.U64(Entry["read_file_status"], Key + ".read_file_status");
    // EFI_ERROR looks at the top bit, so success and warning codes are refused: 0 fails and
    // 0x8000000000000007 passes.
    if (!EFI_ERROR(C.ReadFileStatus)) R.Fail(Key + ".read_file_status", "must be an error status (bit 63 set)");
  }
  if (Entry.is_object() && Entry.contains("stale_outputs"))
    C.StaleOutputs = R.Flag(Entry["stale_outputs"], Key + ".stale_outputs");
  for (size_t J = 0; J < Files->size(); ++J)
    C.Files.push_back(ParseFile(R, (*Files)[J], FilesKey + "[" + std::to_string(J) + "]"));
  return C;
}

}  // namespace

// An absent key gives nullopt, while an empty list gives an empty vector, so callers can tell the
// two apart. The number of volumes is checked before the first one is parsed, because parsing a
// volume may read files from disk.
std::optional<std::vector<FirmwareVolumeConfig>> ParseFirmwareVolumesConfig(const ProfileReader& R,
                                                                            const Json& Profile) {
  if (!Profile.contains("firmware_volumes")) return std::nullopt;
  const Json& List = Profile["firmware_volumes"];
  if (!List.is_array()) R.Fail("firmware_volumes", "expected a list of volumes");
  if (List.size() > kMaxVolumes) R.Fail("firmware_volumes", "more than " + std::to_string(kMaxVolumes) + " volumes");
  std::vector<FirmwareVolumeConfig> Volumes;
  for (size_t I = 0; I < List.size(); ++I)
    Volumes.push_back(ParseVolume(R, List[I], "firmware_volumes[" + std::to_string(I) + "]"));
  return Volumes;
}

}  // namespace sim
