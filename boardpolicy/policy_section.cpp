// The policy blob: found in the image's own FFS file, through the volume the
// core loaded the image from (the loaded image's DeviceHandle, and the file its
// FilePath names), and checked before anything is published from it.
#include "boardpolicy/board_policy.h"
#include "fwsupport/services.h"
#include "interfaces/framework/firmware_volume.h"
#include "interfaces/pi/firmware_file_path.h"
#include "interfaces/uefi/loaded_image.h"

// ReadPolicySection goes from the running image to its volume and fetches the raw section;
// CheckPolicyBlob then judges those bytes before the entry point uses them. Every lookup failure
// becomes EFI_NOT_FOUND, and the outputs are written only on success, so an error leaves the
// caller nothing to free.
EFI_STATUS ReadPolicySection(void** Section, UINTN* Size) {
  EFI_BOOT_SERVICES* Bs = BootServices();
  void* Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(ImageHandle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface)) || Interface == nullptr)
    return EFI_NOT_FOUND;
  auto* Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface);
  auto* File = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(Loaded->FilePath);
  // Type, subtype and length must hold before FvFileName is read. Length is two bytes, low one
  // first: 0x14, 0x00 gives 20.
  if (File == nullptr || File->Header.Type != MEDIA_DEVICE_PATH || File->Header.SubType != MEDIA_PIWG_FW_FILE_DP ||
      size_t(File->Header.Length[0] | File->Header.Length[1] << 8) < sizeof *File)
    return EFI_NOT_FOUND;

  Interface = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Loaded->DeviceHandle, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &Interface)) ||
      Interface == nullptr)
    return EFI_NOT_FOUND;
  auto* Fv = static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL*>(Interface);
  // A null Buffer asks ReadSection to allocate the pool memory itself.
  void* Buffer = nullptr;
  UINTN BufferSize = 0;
  uint32_t Authentication = 0;
  EFI_STATUS Status = Fv->ReadSection(Fv, &File->FvFileName, EFI_SECTION_RAW, 0, &Buffer, &BufferSize, &Authentication);
  if (EFI_ERROR(Status) || Buffer == nullptr) return EFI_NOT_FOUND;
  *Section = Buffer;
  *Size = BufferSize;
  return EFI_SUCCESS;
}

EFI_STATUS CheckPolicyBlob(const void* Section, UINTN Size) {
  const auto* Header = static_cast<const BoardPolicyBlobHeader*>(Section);
  // Must come first, since the tests below read header fields.
  if (Size < sizeof(BoardPolicyBlobHeader)) return EFI_BAD_BUFFER_SIZE;
  if (Header->Signature != BoardPolicyBlobSignature) return EFI_VOLUME_CORRUPTED;
  if (Header->Version != BoardPolicyBlobVersion) return EFI_INCOMPATIBLE_VERSION;
  // A section longer than the blob passes and its tail is ignored; one byte shorter fails.
  if (Header->Size != sizeof(BoardPolicyBlob) || Size < Header->Size) return EFI_BAD_BUFFER_SIZE;
  uint32_t Crc = 0;
  const auto* Body = static_cast<const uint8_t*>(Section) + sizeof(BoardPolicyBlobHeader);
  // The sum skips the header, which holds Crc32 itself.
  if (EFI_ERROR(BootServices()->CalculateCrc32(Body, Header->Size - sizeof(BoardPolicyBlobHeader), &Crc)) ||
      Crc != Header->Crc32)
    return EFI_CRC_ERROR;
  return EFI_SUCCESS;
}
