// CoreTuneDxe start-up: publishes the P-state ratio list and the NVS area,
// discovers the processor, then runs the initialisation sequence in the order
// its steps depend on each other.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"
#include "interfaces/coretune/pstate_info.h"
#include "interfaces/uefi/loaded_image.h"

CoreTuneState gCoreTune;

EFI_STATUS EFIAPI GetRatioList(uint8_t** List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  *List = CoreTune().PStateRatioList;
  return EFI_SUCCESS;
}

// Other components hold pointers into this image (the ratio list, the NVS
// protocol record) for the rest of the boot, so the image must stay.
EFI_STATUS EFIAPI CoreTuneUnload(EFI_HANDLE ImageHandle) { return EFI_ACCESS_DENIED; }

static void SetUnloadFunction(EFI_HANDLE Image) {
  void* Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface)) ||
      Interface == nullptr)
    return;
  static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Interface)->Unload = CoreTuneUnload;
}

// Every later step follows these pointers without checking them again.
static bool PolicyUsable(const PmPolicyProtocol* Policy) {
  if (Policy == nullptr || Policy->Config == nullptr) return false;
  const PmPolicyConfig* C = Policy->Config;
  return C->FunctionEnables != nullptr && C->CustomRatios != nullptr && C->PowerLimits != nullptr &&
         C->TurboRatioLimits != nullptr && C->LockSettings != nullptr && C->CtdpSettings != nullptr &&
         C->ThermalSettings != nullptr;
}

static EFI_STATUS LocatePolicy() {
  void* Interface = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&PM_POLICY_PROTOCOL_GUID, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto* Policy = static_cast<PmPolicyProtocol*>(Interface);
  if (!PolicyUsable(Policy)) return EFI_INVALID_PARAMETER;
  CoreTune().Policy = Policy;
  CoreTune().Config = Policy->Config;
  return EFI_SUCCESS;
}

static EFI_STATUS CreateNvsArea(PmNvsArea** Area) {
  void* Buffer = nullptr;
  uint32_t Pages = 0;  // never freed, so how it was allocated need not be kept
  EFI_STATUS Status = AllocateBelow4GiB(EfiACPIMemoryNVS, sizeof(PmNvsArea), &Buffer, &Pages);
  if (EFI_ERROR(Status)) return Status;
  BootServices()->SetMem(Buffer, sizeof(PmNvsArea), 0);
  auto* Nvs = static_cast<PmNvsArea*>(Buffer);
  Nvs->Revision = 1;
  Nvs->ZentrillFlags = (CoreTune().Config->FunctionEnables->Flags & EnableZentrill) != 0 ? 1 : 0;
  Nvs->FixedValue1 = 0x1000;
  Nvs->FixedValue2 = 4;
  Nvs->FixedValue3 = 0x810;
  Nvs->FixedValue4 = 4;
  *Area = Nvs;
  return EFI_SUCCESS;
}

static void* LocateOptional(const EFI_GUID& Guid) {
  void* Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return Interface;
}

static void DiscoverCapabilities() {
  uint32_t* Cpuid1 = CoreTune().Cpuid1Registers;
  ReadCpuid(CPUID_VERSION_INFO, &Cpuid1[0], &Cpuid1[1], &Cpuid1[2], &Cpuid1[3]);

  CoreTune().NvsProtocol = static_cast<PmNvsAreaProtocol*>(LocateOptional(PM_NVS_AREA_PROTOCOL_GUID));
  // Every later step relies on the area; should the core not hand the record
  // back, use the one this driver just published.
  if (CoreTune().NvsProtocol == nullptr || CoreTune().NvsProtocol->Area == nullptr)
    CoreTune().NvsProtocol = &CoreTune().NvsAreaInterface;
  NvsArea()->CpuSignature = Cpuid1[0] & CPUID_SIGNATURE_MASK;

  CoreTune().MpServices =
      static_cast<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*>(LocateOptional(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID));

  DiscoverProcessorGlobals();

  BootServices()->SetMem(&CoreTune().PStates, sizeof(CoreTune().PStates), 0);
  if (CoreTune().Config->CustomRatios->Count >= 2) CopyCustomRatios(&CoreTune().PStates);

  DetectFeatureFlags();
  ApplyPolicyMask();

  CoreTune().AcpiTable = static_cast<EFI_ACPI_TABLE_PROTOCOL*>(LocateOptional(EFI_ACPI_TABLE_PROTOCOL_GUID));
}

// Every step of the initialisation sequence, in order. ConfigureCtdpLevels may
// lower MinRatio before SetupPStates builds the table; AlignPStatesWithCtdp
// needs both; the power limits read the P-state indices it stores. Only the
// ACPI step stops the sequence: thermal control, power limits and locks follow
// only installed tables. The other statuses are ignored, each for its reason.
static EFI_STATUS InitialisePowerManagement() {
  EFI_STATUS CtdpStatus = ConfigureCtdpLevels();           // chooses the power-limit path below
  SetupPStates();                                          // always succeeds: register writes only
  ProgramCStates();                                        // always succeeds: register writes only
  ProgramCommand09Settings();                              // refused: the unit keeps its own setting
  if ((FeatureFlags() & PmfCStateMask) != 0) PatchFadt();  // no FADT: the platform's C3 latency stays
  ProgramPowerCtlBit30();                                  // always succeeds: a register write only
  ProgramCommand27Setting(CoreTune().Config);               // refused: the unit keeps its own setting
  AlignPStatesWithCtdp(&CoreTune().PStates);                // always succeeds: the NVS area exists by now
  EFI_STATUS Status = LoadAcpiTables();
  if (EFI_ERROR(Status)) return Status;
  ProgramThermalControl();                        // always succeeds: register writes only
  ProgramPowerLimits(CtdpStatus == EFI_SUCCESS);  // always succeeds: register writes only
  FinishPowerManagement();                        // always succeeds: register writes and boot-script records
  return EFI_SUCCESS;
}

// Without the policy or the NVS area nothing may stay published that points
// into an image the core is about to unload.
static EFI_STATUS AbandonStartUp(EFI_STATUS Status) {
  if (CoreTune().PStateInfoHandle != nullptr) {
    BootServices()->UninstallMultipleProtocolInterfaces(CoreTune().PStateInfoHandle, &PSTATE_INFO_PROTOCOL_GUID,
                                                        &CoreTune().PStateInfoInterface, nullptr);
    CoreTune().PStateInfoHandle = nullptr;
  }
  CoreTune().Policy = nullptr;
  CoreTune().Config = nullptr;
  return Status;
}

extern "C" EFI_STATUS EFIAPI CoreTuneDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  KeepServiceTables(ImageHandle, SystemTable);
  EFI_BOOT_SERVICES* Bs = BootServices();

  SetUnloadFunction(ImageHandle);

  CoreTune().PStateInfoInterface.GetRatioList = GetRatioList;
  CoreTune().PStateInfoHandle = nullptr;
  if (EFI_ERROR(Bs->InstallMultipleProtocolInterfaces(&CoreTune().PStateInfoHandle, &PSTATE_INFO_PROTOCOL_GUID,
                                                      &CoreTune().PStateInfoInterface, nullptr)))
    CoreTune().PStateInfoHandle = nullptr;

  EFI_STATUS Status = LocatePolicy();
  if (EFI_ERROR(Status)) return AbandonStartUp(Status);

  PmNvsArea* Area = nullptr;
  Status = CreateNvsArea(&Area);
  if (EFI_ERROR(Status)) return AbandonStartUp(Status);

  CoreTune().NvsAreaInterface.Area = Area;
  EFI_HANDLE Image = ImageHandle;
  Bs->InstallMultipleProtocolInterfaces(&Image, &PM_NVS_AREA_PROTOCOL_GUID, &CoreTune().NvsAreaInterface, nullptr);

  LocateBootScriptSave();
  DiscoverCapabilities();
  // Whatever the sequence achieved, the marker tells others it has run.
  InitialisePowerManagement();

  Bs->InstallMultipleProtocolInterfaces(&CoreTune().PStateInfoHandle, &PM_INIT_DONE_PROTOCOL_GUID, nullptr, nullptr);
  return EFI_SUCCESS;
}
