// Image handles: each loaded image gets a handle carrying its
// EFI_LOADED_IMAGE_PROTOCOL, installed by the core itself.
#include "sim/core/services.h"

namespace sim {

EFI_HANDLE FirmwareCore::LoadImage(const std::string& Name) {
  auto Image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *Image = {};
  Image->Revision = 0x1000;
  Image->SystemTable = &St;
  Image->ImageCodeType = EfiBootServicesCode;
  Image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE Handle = nullptr;
  std::string Previous = Running;
  Running = "core";
  Install(&Handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, Image.get());
  Running = Previous;
  Images[Handle] = std::move(Image);
  (void)Name;
  return Handle;
}

EFI_LOADED_IMAGE_PROTOCOL* FirmwareCore::LoadedImage(EFI_HANDLE Image) {
  auto It = Images.find(Image);
  return It == Images.end() ? nullptr : It->second.get();
}

}  // namespace sim
