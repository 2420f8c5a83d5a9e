// Image handles: each loaded image gets a handle carrying its
// EFI_LOADED_IMAGE_PROTOCOL, installed by the core itself, and its own system
// table. The pool services in that table run as the image: a buffer the image
// allocates while it serves a call from the platform or from another image is
// still the image's, and so is a leak of it.
#include <array>
#include <utility>

#include "sim/core/services.h"

namespace sim {

namespace {

// Images that get their own tables; later ones share the core's (no test or boot loads that many).
constexpr size_t kImageSlots = 16;

}  // namespace

struct ImageServices {
  template <class Fn>
  static EFI_STATUS AsImage(size_t Slot, Fn&& F) {
    FirmwareCore& Core = *ActiveCore();
    if (Slot >= Core.ImageTableList.size()) return F();  // a table outliving its core
    std::string Previous = Core.Running;
    Core.Running = Core.ImageTableList[Slot]->Name;
    EFI_STATUS Status = F();
    Core.Running = Previous;
    return Status;
  }

  template <size_t Slot>
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, void** Buffer) {
    return AsImage(Slot, [&] { return CoreServices::AllocatePool(Type, Size, Buffer); });
  }
  template <size_t Slot>
  static EFI_STATUS EFIAPI FreePool(void* Buffer) {
    return AsImage(Slot, [&] { return CoreServices::FreePool(Buffer); });
  }
  template <size_t Slot>
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                              void* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
    return AsImage(
        Slot, [&] { return CoreServices::LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer); });
  }

  template <size_t Slot>
  static void Bind(EFI_BOOT_SERVICES& Bs) {
    Bs.AllocatePool = AllocatePool<Slot>;
    Bs.FreePool = FreePool<Slot>;
    Bs.LocateHandleBuffer = LocateHandleBuffer<Slot>;
  }
  template <size_t... Slots>
  static constexpr std::array<void (*)(EFI_BOOT_SERVICES&), sizeof...(Slots)> Binders(std::index_sequence<Slots...>) {
    return {Bind<Slots>...};
  }
};

EFI_HANDLE FirmwareCore::LoadImage(const std::string& Name) {
  static constexpr auto kBind = ImageServices::Binders(std::make_index_sequence<kImageSlots>());
  EFI_SYSTEM_TABLE* Table = &St;
  if (ImageTableList.size() < kImageSlots) {
    auto Own = std::make_unique<ImageTables>(ImageTables{Name, St, Bs});
    kBind[ImageTableList.size()](Own->Bs);
    Own->St.BootServices = &Own->Bs;
    Table = &Own->St;
    ExposeRecord(&Own->St, sizeof Own->St);
    ExposeRecord(&Own->Bs, sizeof Own->Bs);
    ImageTableList.push_back(std::move(Own));
  }
  auto Image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *Image = {};
  Image->Revision = 0x1000;
  Image->SystemTable = Table;
  Image->ImageCodeType = EfiBootServicesCode;
  Image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE Handle = nullptr;
  std::string Previous = Running;
  Running = "core";
  Install(&Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, Image.get());
  ExposeRecord(Image.get(), sizeof *Image);
  Running = Previous;
  Images[Handle] = std::move(Image);
  return Handle;
}

EFI_LOADED_IMAGE_PROTOCOL* FirmwareCore::LoadedImage(EFI_HANDLE Image) {
  auto It = Images.find(Image);
  return It == Images.end() ? nullptr : It->second.get();
}

EFI_SYSTEM_TABLE* FirmwareCore::ImageSystemTable(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = LoadedImage(Image);
  return Loaded != nullptr ? Loaded->SystemTable : &St;
}

}  // namespace sim
