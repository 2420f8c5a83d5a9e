/*
 * Turns a driver the host build describes into an emulated image with its own DxeDriverImage. A
 * request goes through two passes, Check for the file, link map and state size, then Place, which
 * registers the result in two static maps: Placed finds an image by directory and host driver,
 * Shipped leads from that image back to its emulated code and host driver. Loading, state lookup
 * and the way back to the host description all go through Shipped, and UseShippedImages routes the
 * platform's driver loading into the same path.
 */
#include "sim/image_runner/driver_images.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "sim/image_runner/cpu_emulator.h"
#include "sim/image_runner/link_map.h"
#include "sim/platform/platform.h"

namespace sim {

namespace {

struct ShippedDriver {
  DxeDriverImage Image{};
  const DxeDriverImage* Host = nullptr;
  EmulatedCode* Code = nullptr;
  uint32_t StateRva = 0;
};

// The key is the address of the Image member inside the mapped ShippedDriver, so that object must
// stay on the heap and never be copied or moved.
std::map<const DxeDriverImage*, std::unique_ptr<ShippedDriver>>& Shipped() {
  static std::map<const DxeDriverImage*, std::unique_ptr<ShippedDriver>> All;
  return All;
}

// Resets the host driver's state too, so the mirror does not keep values from an earlier boot.
// Throws std::out_of_range for an image that Place did not register.
void LoadImageState(const DxeDriverImage& Image) {
  ShippedDriver& D = *Shipped().at(&Image);
  D.Code->Reload();
  D.Host->LoadImageState(*D.Host);
}

std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return {};
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

struct Checked {
  const DxeDriverImage* Host;
  PeImage File;
  uint32_t StateRva;
};

Checked Check(const std::filesystem::path& Dir, const DxeDriverImage& Host) {
  std::string Efi = (Dir / (std::string(Host.Name) + ".efi")).string();
  std::string Map = (Dir / (std::string(Host.Name) + ".map")).string();
  PeImage File = ReadPeImage(Efi);
  std::string MapText = ReadText(Map);
  if (MapText.empty())
    throw PeImageError(Map + ": missing or empty (the link map locates the module state " + Host.StateName + ")");
  std::optional<MapSymbol> State = FindMapSymbol(MapText, Host.StateName);
  if (!State) throw PeImageError(Map + ": no symbol " + std::string(Host.StateName) + " (the module state)");
  // With the state at RVA 0x3fa0 and a size of 0x100, the image must span at least 0x40a0 bytes.
  // The sum is 64-bit so it cannot wrap, and a Room of 0 means the map gave no upper bound.
  if (uint64_t(State->Rva) + Host.StateSize > File.SizeOfImage || (State->Room != 0 && State->Room < Host.StateSize))
    throw PeImageError(Map + ": the module state " + std::string(Host.StateName) + " (" +
                       std::to_string(Host.StateSize) + " bytes) does not fit where the map puts it: " + Efi +
                       " was built from other sources");
  return {&Host, std::move(File), State->Rva};
}

}  // namespace

namespace {

// From /w, both "out" and "./out" become /w/out and share one placement; symbolic links are not
// resolved.
std::string DirKey(const std::string& Dir) { return std::filesystem::absolute(Dir).lexically_normal().string(); }

// Placed images by directory and host driver.
std::map<std::pair<std::string, const DxeDriverImage*>, const DxeDriverImage*>& Placed() {
  static std::map<std::pair<std::string, const DxeDriverImage*>, const DxeDriverImage*> All;
  return All;
}

const DxeDriverImage& Place(const std::string& Key, Checked& C) {
  auto D = std::make_unique<ShippedDriver>();
  D->Host = C.Host;
  D->StateRva = C.StateRva;
  D->Code = &CpuEmulator::Get().PlaceImage(C.Host->Name, C.File);
  D->Image = *C.Host;
  D->Image.Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(D->Code->Base + C.File.EntryPoint);
  D->Image.LoadImageState = LoadImageState;
  // No routine of an image is reached without its entry point; a test that calls one
  // on its own reaches the host build's (and is skipped on the images).
  D->Image.KeepServiceTables = C.Host->KeepServiceTables;
  ShippedDriver* Raw = D.get();
  // Raw stays valid after D moves into the map, as only the owning pointer moves. The copy
  // overwrites the host state, which images of one driver from different directories share.
  D->Code->OnLeave = [Raw] {
    std::memcpy(Raw->Host->State, reinterpret_cast<const void*>(Raw->Code->Base + Raw->StateRva),
                Raw->Host->StateSize);
  };
  const DxeDriverImage* Image = &D->Image;
  Shipped()[Image] = std::move(D);
  Placed()[{Key, C.Host}] = Image;
  return *Image;
}

std::string gShippedDir;

const DxeDriverImage& FromShippedDir(const DxeDriverImage& Driver) {
  // An image already placed must not be taken for a host driver and placed again.
  if (Shipped().count(&Driver)) return Driver;
  return ShippedImage(gShippedDir, Driver);
}

}  // namespace

std::vector<const DxeDriverImage*> ShippedImages(const std::string& Dir,
                                                 const std::vector<const DxeDriverImage*>& Drivers) {
  std::string Key = DirKey(Dir);
  std::vector<Checked> Files;
  for (const DxeDriverImage* Host : Drivers)
    if (!Placed().count({Key, Host})) Files.push_back(Check(Key, *Host));
  for (Checked& C : Files) Place(Key, C);
  std::vector<const DxeDriverImage*> Set;
  for (const DxeDriverImage* Host : Drivers) Set.push_back(Placed().at({Key, Host}));
  return Set;
}

const DxeDriverImage& ShippedImage(const std::string& Dir, const DxeDriverImage& Driver) {
  return *ShippedImages(Dir, {&Driver}).front();
}

void UseShippedImages(const std::string& Dir) {
  gShippedDir = Dir;
  SetDriverImageSource(Dir.empty() ? nullptr : FromShippedDir);
}

const void* ModuleStateOf(const DxeDriverImage& Image) {
  auto It = Shipped().find(&Image);
  if (It == Shipped().end()) return Image.State;
  return reinterpret_cast<const void*>(It->second->Code->Base + It->second->StateRva);
}

const DxeDriverImage& HostDriverOf(const DxeDriverImage& Image) {
  auto It = Shipped().find(&Image);
  return It != Shipped().end() ? *It->second->Host : Image;
}

}  // namespace sim
