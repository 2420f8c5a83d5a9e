// ProtocolBridgeDxe on simulated cores of each protocol generation: which older
// protocols it installs and where, that it installs all of them or none, and
// that each older member it serves behaves as the older contract says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "generated/dxe_driver_images.h"
#include "interfaces/framework/acpi_support.h"
#include "interfaces/framework/boot_script_save.h"
#include "interfaces/framework/cpu_io.h"
#include "interfaces/framework/firmware_volume.h"
#include "interfaces/framework/mp_services.h"
#include "interfaces/pi/acpi_sdt.h"
#include "interfaces/pi/cpu_io2.h"
#include "interfaces/pi/firmware_volume2.h"
#include "interfaces/pi/s3_save_state.h"
#include "interfaces/uefi/mp_services.h"
#include "sim/platform/acpi.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/mp_services.h"
#include "tests/common/sim_fixture.h"

namespace {

// Same GUID as the file in Profile's second volume, written there as text: the last eight bytes 1
// to 8 appear as 0102-030405060708. Change both together, or every read of this file turns into a
// not-found case.
constexpr EFI_GUID kFileA = {0x1A2B3C4D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Must stay out of every volume in Profile, since it stands for the file that is not there.
constexpr EFI_GUID kMissing = {0x0BADF00D, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};
// Compared with the installer the core notes for each protocol and with the owner of a buffer. If
// it stopped matching, BridgeInstalls would come back empty and the checks that nothing was
// installed would pass without testing anything.
constexpr const char* kBridge = "ProtocolBridgeDxe";

// Two volumes, the second holding a file of two raw sections; Overrides replace top-level keys.
std::string Profile(const std::string& Generation, const std::string& Overrides) {
  // Tests depend on this layout: volume 0 is empty, volume 1 holds the file, and its raw sections
  // are 5 and 10 bytes long. ReadSectionReadsEachInstanceUntilThereIsNone repeats the section
  // bytes, so edit them in both places.
  sim::Json P = sim::Json::parse(R"({"name": "bridge", "cpu": {"threads": 4, "threads_per_core": 1},
      "pci": {"0:0.0": {"0x48": "0xFED10001", "0x60": "0xF8000001"}, "0:31.0": {"0x40": "0x401"}},
      "firmware_volumes": [[], [{"guid": "1A2B3C4D-1111-2222-0102-030405060708",
                                "sections": [{"type": "0x19", "content": "0102030405"},
                                             {"type": "0x19", "content": "A0A1A2A3A4A5A6A7A8A9"}]}]]})");
  P["core"] = {{"protocols", Generation}};
  // A top-level value is swapped whole, with no merging inside it: an override of "cpu" must give
  // threads_per_core again, and one of "firmware_volumes" drops the file. It runs after "core" is
  // set, so an override holding "core" would also replace the generation.
  if (!Overrides.empty()) P.update(sim::Json::parse(Overrides));
  return P.dump();
}

// An older protocol and the current one the bridge builds it from; the older one is expected on
// the handle that carries the current one.
struct Family {
  const char* Name;
  EFI_GUID Older, Current;
};
const Family kFamilies[] = {
    {"firmware volume", EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID},
    {"ACPI support", EFI_ACPI_SUPPORT_PROTOCOL_GUID, EFI_ACPI_SDT_PROTOCOL_GUID},
    {"boot-script save", EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID, EFI_S3_SAVE_STATE_PROTOCOL_GUID},
    {"MP services", FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, EFI_MP_SERVICES_PROTOCOL_GUID},
    {"CPU I/O", EFI_CPU_IO_PROTOCOL_GUID, EFI_CPU_IO2_PROTOCOL_GUID},
};

// Each test gets a platform through Make, which leaves the driver unstarted, or Boot, which also
// starts it. Use Make when something has to be in place first, such as a protocol of the core's
// own or an armed failure. Either call replaces Plat, so protocol pointers, handles and buffers
// taken from the previous platform must not be used afterwards.
class BridgeTest : public ::testing::Test {
 protected:
  void Make(const std::string& Generation, const std::string& Extra = "") {
    Plat = simtest::MakePlatform(Profile(Generation, Extra));
  }
  // Hands back the driver's status unchecked, for the tests that expect the start to fail.
  EFI_STATUS Start() { return Plat->LoadAndStartDriver(ProtocolBridgeDxeImage); }
  // The ASSERT leaves only Boot when it fails, not the test that called it, so a test body carries
  // on after a failed start.
  void Boot(const std::string& Generation, const std::string& Extra = "") {
    Make(Generation, Extra);
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
  sim::FirmwareCore& Core() { return Plat->Core(); }

  // What the bridge installed: "GUID on HANDLE".
  std::vector<std::string> BridgeInstalls() {
    std::vector<std::string> Out;
    for (auto& H : Core().Handles())
      for (auto& E : H.Protocols)
        if (E.Installer == kBridge) Out.push_back(sim::GuidToString(E.Guid) + " on " + sim::Hex(H.Id));
    return Out;
  }
  // The cast is unchecked: T has to be the interface type that belongs to Guid. The lookup names
  // no handle, which suits protocols with a single instance; for a volume use VolumeWithFile.
  template <class T>
  T* Older(const EFI_GUID& Guid) {
    return static_cast<T*>(Core().Find(Guid));
  }
  // Goes through the handle of volume 1 because the older volume protocol sits on both volumes,
  // and a lookup by GUID alone would not say which one it found.
  EFI_FIRMWARE_VOLUME_PROTOCOL* VolumeWithFile() {
    EFI_HANDLE Handle = Plat->Find<sim::FirmwareVolumes>()->Volume(1).Handle;
    return static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL*>(
        Core().HandleInterface(Handle, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID));
  }

  std::unique_ptr<sim::Platform> Plat;
};

// ---- What is installed, and where --------------------------------------------------------------

TEST_F(BridgeTest, InstallsEachOlderProtocolOnlyOverACurrentOneOnACoreWithoutIt) {
  for (const char* Generation : {"framework", "current", "both"}) {
    SCOPED_TRACE(Generation);
    Boot(Generation);
    // Only the "current" core lacks the older protocols while having the ones to build them from,
    // so it alone expects installs.
    bool Bridged = std::string(Generation) == "current";
    for (const Family& F : kFamilies) {
      SCOPED_TRACE(F.Name);
      // On a core that has the older protocol, or lacks the current one, nothing of the bridge's.
      for (auto& R : Core().Handles())
        for (auto& E : R.Protocols) {
          if (GuidEquals(E.Guid, F.Older)) {
            // Comparing two truth values checks both directions: on the "current" core an older
            // protocol must come from the bridge, on the others it must not. An older protocol
            // that is absent altogether slips through here, which is why the handles are counted
            // below.
            EXPECT_EQ(E.Installer == kBridge, Bridged);
          }
        }
      if (!Bridged) continue;
      // Over every current one (each volume; the one instance of the others), on its handle.
      std::vector<EFI_HANDLE> Current = Core().HandlesWith(F.Current);
      ASSERT_FALSE(Current.empty());
      // Two volumes give 2 for the firmware volume family; the other families give 1.
      size_t Expected = GuidEquals(F.Older, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID) ? Current.size() : 1;
      EXPECT_EQ(Core().HandlesWith(F.Older).size(), Expected);
      // For the single protocols this looks only at the first handle in Current, which the ASSERT
      // above guarantees to exist.
      for (size_t I = 0; I < Expected; ++I) EXPECT_NE(Core().HandleInterface(Current[I], F.Older), nullptr);
    }
    if (!Bridged) {
      // Also catches an install of a protocol that is not in kFamilies, which the loop above would
      // not notice.
      EXPECT_TRUE(BridgeInstalls().empty());
    }
  }
}

// Never twice: an older protocol the core has already, on the handle or anywhere, stays alone.
TEST_F(BridgeTest, LeavesAloneWhatTheCoreAlreadyHas) {
  // Make rather than Boot, because both instances must be in the core before the driver starts and
  // looks for them.
  Make("current");
  // Left zeroed, since the test compares only its address and calls nothing through it.
  FRAMEWORK_EFI_MP_SERVICES_PROTOCOL OwnMp{};
  Core().InstallPlatformProtocol(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, &OwnMp);
  EFI_HANDLE Volume0 = Plat->Find<sim::FirmwareVolumes>()->Volume(0).Handle;
  EFI_FIRMWARE_VOLUME_PROTOCOL OwnFv{};
  // Placed on the handle of volume 0 alone, so one volume has the older protocol already and the
  // other does not. The bridge has to decide volume by volume, whereas a single MP services
  // instance anywhere is enough to hold it back.
  Core().InstallPlatformProtocol(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &OwnFv, Volume0);
  ASSERT_EQ(Start(), EFI_SUCCESS);

  EXPECT_EQ(Core().HandlesWith(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID).size(), 1u);
  EXPECT_EQ(Core().Find(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID), &OwnMp);
  EXPECT_EQ(Core().HandleInterface(Volume0, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID), &OwnFv);
  EXPECT_NE(VolumeWithFile(), nullptr) << "the other volume is still bridged";
  EXPECT_NE(Core().Find(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID), nullptr);
}

// An install the core cannot make (its own allocation failing) takes back every
// one the bridge made before it: nothing stays half-installed.
TEST_F(BridgeTest, AFailedInstallLeavesNothingInstalled) {
  Make("current");
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A clean run gives the number of installs, so that the loop can fail each of them in turn.
  const uint64_t Installs = Core().DriverInstalls;
  ASSERT_EQ(Installs, 2u + 4u) << "two volumes and four single protocols";
  // Counts from 1. With N = 1 nothing has been installed yet; with N = 6 five earlier installs
  // have to be taken back.
  for (uint64_t N = 1; N <= Installs; ++N) {
    SCOPED_TRACE("install " + std::to_string(N));
    // A fresh core for each round, so that neither the install count nor the protocols of the
    // previous round carry over.
    Make("current");
    Core().FailInstallAt = N;
    EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(BridgeInstalls().empty());
    // Asks for any instance, whoever installed it: a "current" core has no older protocols of its
    // own, so none may be found.
    for (const Family& F : kFamilies) EXPECT_TRUE(Core().HandlesWith(F.Older).empty()) << F.Name;
  }
}

TEST_F(BridgeTest, MoreVolumesThanItServesIsAnErrorWithNothingInstalled) {
  std::string Volumes = R"({"firmware_volumes": [[])";
  // One volume is already in the opening text and the loop adds 16, which makes 17.
  for (int I = 1; I < 17; ++I) Volumes += ", []";
  Make("current", Volumes + "]}");
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(BridgeInstalls().empty());
}

// ---- Firmware volume: the older contract's buffers and statuses -----------------------------------

TEST_F(BridgeTest, ReadFileFollowsTheOlderBufferRules) {
  Boot("current");
  EFI_FIRMWARE_VOLUME_PROTOCOL* Fv = VolumeWithFile();
  ASSERT_NE(Fv, nullptr);
  // The file's data as the current protocol hands it out.
  auto* Fv2 = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
      Core().HandleInterface(Plat->Find<sim::FirmwareVolumes>()->Volume(1).Handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID));
  // A null buffer makes the volume allocate one, which the test then owns and frees at the end.
  void* Expected = nullptr;
  UINTN ExpectedSize = 0;
  uint8_t Type = 0;
  uint32_t Attributes = 0, Auth = 0;
  ASSERT_EQ(Fv2->ReadFile(Fv2, &kFileA, &Expected, &ExpectedSize, &Type, &Attributes, &Auth), EFI_SUCCESS);
  const auto* Data = static_cast<const uint8_t*>(Expected);

  // One ReadFile call. Room is both the size passed in and the choice of buffer: a value other
  // than 0 hands over the local array, so it may not exceed that array's 64 bytes.
  struct Case {
    const char* Name;
    bool NoBuffer;  // Buffer itself null: size, type and attributes only
    size_t Room;    // a caller's buffer of this many bytes; 0: the volume allocates
    const EFI_GUID* File;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"size query", true, 0, &kFileA, EFI_SUCCESS},
      {"volume allocates", false, 0, &kFileA, EFI_SUCCESS},
      {"caller's buffer fits", false, 64, &kFileA, EFI_SUCCESS},
      {"caller's buffer short", false, 5, &kFileA, EFI_WARN_BUFFER_TOO_SMALL},
      {"no such file", false, 0, &kMissing, EFI_NOT_FOUND},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    uint8_t Room[64];
    // A known fill, so that the comparison below cannot succeed on bytes left on the stack by an
    // earlier case.
    std::memset(Room, 0xEE, sizeof Room);
    void* Buffer = C.Room != 0 ? Room : nullptr;
    UINTN Size = C.Room;
    // Marker values that show whether a failed read wrote to its outputs.
    uint8_t FoundType = 0x5A;
    uint32_t FileAttributes = 0x5A5A, Authentication = 0x5A5A;
    EFI_STATUS S =
        Fv->ReadFile(Fv, C.File, C.NoBuffer ? nullptr : &Buffer, &Size, &FoundType, &FileAttributes, &Authentication);
    EXPECT_EQ(S, C.Status);
    // EFI_WARN_BUFFER_TOO_SMALL is a warning and not an error to EFI_ERROR, so the short buffer
    // goes on to the content checks; only the missing file stops here.
    if (EFI_ERROR(S)) {
      // A failed read leaves every output as it was.
      EXPECT_EQ(Buffer, nullptr);
      EXPECT_EQ(Size, C.Room);
      EXPECT_EQ(FoundType, 0x5A);
      EXPECT_EQ(FileAttributes, 0x5A5Au);
      continue;
    }
    EXPECT_EQ(FoundType, Type);
    EXPECT_EQ(FileAttributes & ~EFI_FV_FILE_ATTRIB_ALIGNMENT, 0u) << "only the bits the older protocol defines";
    // Bytes that should have arrived: none for a size query, the whole file when the volume
    // allocates, otherwise the smaller of room and file. For the short buffer that is min(5,
    // ExpectedSize) = 5.
    size_t Copied = C.NoBuffer ? 0 : C.Room == 0 ? ExpectedSize : std::min(C.Room, size_t(ExpectedSize));
    // A size query reports the full size. A short buffer reports the 5 bytes copied, not the size
    // that would have been needed.
    EXPECT_EQ(Size, C.NoBuffer ? ExpectedSize : Copied);
    if (C.NoBuffer) continue;
    EXPECT_EQ(Buffer == static_cast<void*>(Room), C.Room != 0) << "the caller's buffer, or one the volume allocated";
    EXPECT_EQ(std::memcmp(Buffer, Data, Copied), 0);
    // Only a buffer the volume allocated goes back to the core; Room is on the stack.
    if (C.Room == 0) Core().Free(Buffer);
  }
  Core().Free(Expected);
}

TEST_F(BridgeTest, ReadSectionReadsEachInstanceUntilThereIsNone) {
  Boot("current");
  EFI_FIRMWARE_VOLUME_PROTOCOL* Fv = VolumeWithFile();
  const std::vector<std::vector<uint8_t>> Sections = {{1, 2, 3, 4, 5},
                                                      {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9}};
  // Runs one past the last section on purpose: instances 0 and 1 give 5 and 10 bytes, and instance
  // 2 must report EFI_NOT_FOUND and leave Buffer null.
  for (UINTN I = 0; I <= Sections.size(); ++I) {
    SCOPED_TRACE("instance " + std::to_string(I));
    void* Buffer = nullptr;
    UINTN Size = 0;
    uint32_t Auth = 0;
    EFI_STATUS S = Fv->ReadSection(Fv, &kFileA, EFI_SECTION_RAW, I, &Buffer, &Size, &Auth);
    if (I == Sections.size()) {
      EXPECT_EQ(S, EFI_NOT_FOUND);
      EXPECT_EQ(Buffer, nullptr);
      continue;
    }
    ASSERT_EQ(S, EFI_SUCCESS);
    ASSERT_EQ(Size, Sections[I].size());
    EXPECT_EQ(std::memcmp(Buffer, Sections[I].data(), Size), 0);
    Core().Free(Buffer);
  }
  // Room for 3 of the second section's 10 bytes: A0 A1 A2 arrive, so the last byte of the array is
  // 0xA2 and Size stays 3.
  uint8_t Short[3];
  void* Buffer = Short;
  UINTN Size = sizeof Short;
  uint32_t Auth = 0;
  EXPECT_EQ(Fv->ReadSection(Fv, &kFileA, EFI_SECTION_RAW, 1, &Buffer, &Size, &Auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof Short);
  EXPECT_EQ(Short[2], 0xA2);
  // Unlike ReadFile, where a null Buffer asks for the size, ReadSection refuses it.
  EXPECT_EQ(Fv->ReadSection(Fv, &kFileA, EFI_SECTION_RAW, 0, nullptr, &Size, &Auth), EFI_INVALID_PARAMETER);
  uint64_t Attributes = 0;
  EXPECT_EQ(Fv->GetVolumeAttributes(Fv, &Attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(Fv->GetNextFile(Fv, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
}

// ---- ACPI support over the ACPI table and SDT protocols -------------------------------------------

class BridgeAcpiTest : public BridgeTest {
 protected:
  // A failed ASSERT during SetUp keeps the test body from running, so these tests start with the
  // bridge in place.
  void SetUp() override { Boot("current"); }
  EFI_ACPI_SUPPORT_PROTOCOL* Support() { return Older<EFI_ACPI_SUPPORT_PROTOCOL>(EFI_ACPI_SUPPORT_PROTOCOL_GUID); }
  sim::AcpiTables& Tables() { return *Plat->Find<sim::AcpiTables>(); }
  // An SSDT of Length bytes with the OEM table ID given.
  static std::vector<uint8_t> Ssdt(const char* Id, uint32_t Length = 40) {
    std::vector<uint8_t> T(Length, 0);
    std::memcpy(T.data(), "SSDT", 4);
    std::memcpy(T.data() + 4, &Length, 4);
    // The ID field ends at byte 24; a shorter table, such as the 20-byte one used for a refusal,
    // has no room for it.
    if (Length >= 24) std::memcpy(T.data() + 16, Id, std::strlen(Id));
    return T;
  }
  // Lists tables as "SSDT/First", leaving out those marked as replaced, so that a count shows
  // whether a replacement left the old table behind.
  std::vector<std::string> Current() {
    std::vector<std::string> Out;
    for (const sim::AcpiTable& T : Tables().Tables())
      if (!T.Replaced) Out.push_back(T.Signature() + "/" + T.OemTableId());
    return Out;
  }
};

TEST_F(BridgeAcpiTest, GetAcpiTableHandsOutCopiesByIndexWithVersionsAndKeys) {
  EFI_ACPI_SUPPORT_PROTOCOL* S = Support();
  ASSERT_NE(S, nullptr);
  std::vector<const sim::AcpiTable*> Listed;
  // Replaced tables are skipped because the bridge's index is expected to run over the live ones
  // only.
  for (const sim::AcpiTable& T : Tables().Tables())
    if (!T.Replaced) Listed.push_back(&T);
  // At least two, so that an index above 0 is tried as well.
  ASSERT_GE(Listed.size(), 2u);
  for (size_t I = 0; I <= Listed.size(); ++I) {
    SCOPED_TRACE("index " + std::to_string(I));
    void* Copy = nullptr;
    uint32_t Version = 0;
    UINTN Handle = 0;
    EFI_STATUS Status = S->GetAcpiTable(S, int64_t(I), &Copy, &Version, &Handle);
    if (I == Listed.size()) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_EQ(Copy, nullptr);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    const sim::AcpiTable& T = *Listed[I];
    EXPECT_NE(Copy, static_cast<const void*>(T.Bytes.data())) << "a copy, not the core's table";
    EXPECT_EQ(std::memcmp(Copy, T.Bytes.data(), T.Bytes.size()), 0);
    EXPECT_EQ(Version, T.Versions);
    EXPECT_EQ(Handle, T.Handle);
    // The copy is allocated in the bridge's name, and the caller has to free it.
    EXPECT_EQ(Core().FindBuffer(Copy)->Owner, kBridge);
    Core().Free(Copy);
  }
  void* Copy = nullptr;
  uint32_t Version = 0;
  UINTN Handle = 0;
  // The index is signed, so a negative one can be passed and has to be refused.
  EXPECT_EQ(S->GetAcpiTable(S, -1, &Copy, &Version, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S->GetAcpiTable(S, 0, nullptr, &Version, &Handle), EFI_INVALID_PARAMETER);
}

TEST_F(BridgeAcpiTest, SetAcpiTableAddsReplacesAndRemoves) {
  EFI_ACPI_SUPPORT_PROTOCOL* S = Support();
  const uint32_t Versions = sim::kAcpiAllVersions;
  std::vector<uint8_t> First = Ssdt("First"), Second = Ssdt("Second", 48);

  // The handle chooses the operation: 0 adds the table, a handle with a table replaces, and a
  // handle with a null table removes.
  UINTN Handle = 0;
  ASSERT_EQ(S->SetAcpiTable(S, First.data(), TRUE, Versions, &Handle), EFI_SUCCESS);
  EXPECT_NE(Handle, 0u);
  const sim::AcpiTable* Added = Tables().Current("SSDT");
  ASSERT_NE(Added, nullptr);
  EXPECT_EQ(Added->OemTableId(), "First");
  // The bytes of this table add up to 878, which is 110 modulo 256, so the 0 left by Ssdt would
  // not pass; the checksum has to become 146.
  EXPECT_TRUE(Added->ChecksumValid());

  // The handle is read and written: it goes in naming the old table and comes back naming the new
  // one, so the removal below must use this variable.
  UINTN Replaced = Handle;
  ASSERT_EQ(S->SetAcpiTable(S, Second.data(), TRUE, Versions, &Replaced), EFI_SUCCESS);
  std::vector<std::string> Now = Current();
  EXPECT_EQ(std::count(Now.begin(), Now.end(), "SSDT/First"), 0);
  EXPECT_EQ(std::count(Now.begin(), Now.end(), "SSDT/Second"), 1);

  ASSERT_EQ(S->SetAcpiTable(S, nullptr, FALSE, Versions, &Replaced), EFI_SUCCESS);
  EXPECT_EQ(Tables().Current("SSDT"), nullptr);
  EXPECT_EQ(S->PublishTables(S, Versions), EFI_SUCCESS);

  // What the table protocol cannot do, or a handle that names nothing, changes nothing.
  UINTN Zero = 0, Gone = Replaced;
  EXPECT_EQ(S->SetAcpiTable(S, First.data(), TRUE, EFI_ACPI_TABLE_VERSION_NONE, &Zero), EFI_UNSUPPORTED);
  EXPECT_EQ(S->SetAcpiTable(S, First.data(), TRUE, Versions, &Gone), EFI_NOT_FOUND);
  EXPECT_EQ(S->SetAcpiTable(S, nullptr, TRUE, Versions, &Zero), EFI_INVALID_PARAMETER);
  // 20 bytes cannot hold the 36-byte ACPI table header, so the bridge has to go by the length
  // field and refuse.
  std::vector<uint8_t> Headless = Ssdt("", 20);
  EXPECT_EQ(S->SetAcpiTable(S, Headless.data(), TRUE, Versions, &Zero), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tables().Current("SSDT"), nullptr);
}

// The FADT found by index is replaced through its handle, also on a core that
// keeps the first FADT it is given through the table protocol.
TEST_F(BridgeAcpiTest, ReplacesThePlatformFadt) {
  for (bool Refuse : {false, true}) {
    SCOPED_TRACE(Refuse ? "core refuses a second FADT" : "core takes a second FADT");
    // Replaces the platform from SetUp, since the core's handling of a second FADT is set in the
    // profile.
    Boot("current", Refuse ? R"({"acpi": {"refuse_second_fadt": true}})" : "");
    EFI_ACPI_SUPPORT_PROTOCOL* S = Support();
    void* Fadt = nullptr;
    uint32_t Version = 0;
    UINTN Handle = 0;
    for (int64_t I = 0; S->GetAcpiTable(S, I, &Fadt, &Version, &Handle) == EFI_SUCCESS; ++I) {
      if (std::memcmp(Fadt, "FACP", 4) == 0) break;
      Core().Free(Fadt);
      // Cleared after each free, so that Fadt is null if the loop runs out of tables without
      // finding the FADT.
      Fadt = nullptr;
    }
    ASSERT_NE(Fadt, nullptr);
    auto* Bytes = static_cast<uint8_t*>(Fadt);
    // Changing a byte makes the table's old checksum stale, so the validity check below also shows
    // that it was worked out again.
    Bytes[98] = 57;  // P_LVL3_LAT
    UINTN Target = Handle;
    // On the core that refuses a second FADT this succeeds only if the old one is gone before the
    // new one is installed.
    ASSERT_EQ(S->SetAcpiTable(S, Fadt, TRUE, Version, &Target), EFI_SUCCESS);
    Core().Free(Fadt);
    std::vector<std::string> Now = Current();
    EXPECT_EQ(std::count(Now.begin(), Now.end(), "FACP/SIMFACP"), 1);
    const sim::AcpiTable* Installed = Tables().Current("FACP");
    ASSERT_NE(Installed, nullptr);
    EXPECT_EQ(Installed->Bytes[98], 57);
    EXPECT_TRUE(Installed->ChecksumValid());
    // Compared with Target, not Handle: the replacement may have been given a new handle.
    EXPECT_EQ(Installed->Handle, Target);
  }
}

// A replacement the core refuses puts the old table back, under a handle that names it.
TEST_F(BridgeAcpiTest, AReplacementTheCoreRefusesKeepsTheOldTable) {
  EFI_ACPI_SUPPORT_PROTOCOL* S = Support();
  std::vector<uint8_t> First = Ssdt("First");
  UINTN Handle = 0;
  ASSERT_EQ(S->SetAcpiTable(S, First.data(), TRUE, sim::kAcpiAllVersions, &Handle), EFI_SUCCESS);
  // Fails just the next install, the one for the new table, so the install that puts the old table
  // back goes through.
  Tables().FailInstallAt = Tables().InstallCalls + 1;
  std::vector<uint8_t> Second = Ssdt("Second");
  UINTN Target = Handle;
  EXPECT_EQ(S->SetAcpiTable(S, Second.data(), TRUE, sim::kAcpiAllVersions, &Target), EFI_OUT_OF_RESOURCES);
  const sim::AcpiTable* Kept = Tables().Current("SSDT");
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Kept->OemTableId(), "First");
  // Target is updated although the call failed, because the restored table may be under another
  // handle and the caller needs one that still works.
  EXPECT_EQ(Kept->Handle, Target);
}

// ---- Boot script over the S3 save-state protocol --------------------------------------------------

// The same Write calls through the older protocol of a core of either generation
// leave the same resume script; what cannot be carried over is refused.
TEST_F(BridgeTest, BootScriptEntriesReachTheCoresResumeScriptAsRecorded) {
  // Returns text and not entries, because the next Boot destroys the platform that the entries
  // belong to.
  auto Record = [&](const std::string& Generation) {
    Boot(Generation);
    auto* Script = Older<EFI_BOOT_SCRIPT_SAVE_PROTOCOL>(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID);
    uint8_t Byte = 0x4D;
    uint32_t Words[2] = {0x11223344, 0x55667788};
    uint32_t Mask = 0x80000000, Value = 0;
    // Write takes a variable argument list that differs by opcode, so nothing converts the
    // arguments: addresses, counts and delays need the uint64_t casts, or a plain int would be
    // read at the wrong width.
    EXPECT_EQ(Script->Write(Script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE,
                            EfiBootScriptWidthUint8, uint64_t(0xB2), uint64_t(1), &Byte),
              EFI_SUCCESS);
    EXPECT_EQ(Script->Write(Script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE,
                            EfiBootScriptWidthUint32, uint64_t(0x10000000), uint64_t(2), Words),
              EFI_SUCCESS);
    EXPECT_EQ(
        Script->Write(Script, EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EFI_BOOT_SCRIPT_MEM_POLL_OPCODE,
                      EfiBootScriptWidthUint32, uint64_t(0xFED15DA4), &Mask, &Value, uint64_t(10), uint64_t(1000)),
        EFI_SUCCESS);
    std::vector<std::string> Entries;
    for (const sim::BootScriptEntry& E : sim::FindBootScript(*Plat)->Entries) {
      sim::Json J = sim::BootScriptEntryToJson(E);
      // Left out of the comparison, so that only what was recorded has to agree between the two
      // cores, not who recorded it.
      J.erase("recorder");
      Entries.push_back(J.dump());
    }
    return Entries;
  };
  std::vector<std::string> OnOlderCore = Record("framework");
  // Must come second: the refusals below run on the platform that this call leaves in Plat.
  std::vector<std::string> Bridged = Record("current");
  // Without the count, two empty scripts would compare equal and pass.
  ASSERT_EQ(Bridged.size(), 3u);
  EXPECT_EQ(Bridged, OnOlderCore);

  auto* Script = Older<EFI_BOOT_SCRIPT_SAVE_PROTOCOL>(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID);
  uint8_t Byte = 0;
  struct Refused {
    const char* Name;
    uint16_t Table, OpCode;
  };
  // The first case uses an opcode accepted above, so only the table number can be the reason for
  // the refusal; the other two keep table 0 and change the opcode.
  for (const Refused& R : {Refused{"another table", 1, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE},
                           Refused{"I/O read-write", 0, 0x01}, Refused{"stall", 0, 0x07}}) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(Script->Write(Script, R.Table, R.OpCode, EfiBootScriptWidthUint8, uint64_t(0x80), uint64_t(1), &Byte),
              EFI_UNSUPPORTED);
  }
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ(Script->CloseTable(Script, 0, &Address), EFI_UNSUPPORTED);
  EXPECT_EQ(sim::FindBootScript(*Plat)->Entries.size(), 3u) << "nothing refused was recorded";
  EXPECT_TRUE(Plat->Faults().empty());
}

// ---- MP services and CPU I/O ---------------------------------------------------------------------

std::vector<unsigned> gRanOn;
void EFIAPI NoteProcessor(void* Board) { gRanOn.push_back(static_cast<sim::Board*>(Board)->CurrentThread()); }

TEST_F(BridgeTest, StartupAllAPsRunsOnEveryApplicationProcessor) {
  for (unsigned Threads : {4u, 1u}) {
    SCOPED_TRACE(std::to_string(Threads) + " logical processors");
    Boot("current", R"({"cpu": {"threads": )" + std::to_string(Threads) + R"(, "threads_per_core": 1}})");
    auto* Mp = Older<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL>(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID);
    gRanOn.clear();
    // TRUE asks for one processor at a time, so the numbers are expected in ascending order.
    EXPECT_EQ(Mp->StartupAllAPs(Mp, NoteProcessor, TRUE, nullptr, 0, &Plat->TheBoard(), nullptr), EFI_SUCCESS);
    std::vector<unsigned> Expected;
    // Starts at 1 because thread 0 is the processor making the call. Four threads give 1, 2, 3;
    // one thread gives an empty list, and the call still has to succeed.
    for (unsigned T = 1; T < Threads; ++T) Expected.push_back(T);
    EXPECT_EQ(gRanOn, Expected);
  }
  auto* Mp = Older<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL>(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID);
  UINTN Failed[4] = {};
  gRanOn.clear();
  // The same call succeeded above with a null last argument, so it is the request for a list of
  // failed processors that is refused.
  EXPECT_EQ(Mp->StartupAllAPs(Mp, NoteProcessor, TRUE, nullptr, 0, &Plat->TheBoard(), Failed), EFI_UNSUPPORTED);
  EXPECT_TRUE(gRanOn.empty()) << "refused before anything ran";
  UINTN Number = 0;
  EXPECT_EQ(Mp->WhoAmI(Mp, &Number), EFI_UNSUPPORTED);
  EXPECT_EQ(Mp->StartupThisAP(Mp, NoteProcessor, 1, nullptr, 0, nullptr), EFI_UNSUPPORTED);
}

TEST_F(BridgeTest, CpuIoReachesThePorts) {
  Boot("current");
  auto* Io = Older<EFI_CPU_IO_PROTOCOL>(EFI_CPU_IO_PROTOCOL_GUID);
  ASSERT_NE(Io, nullptr);
  // Port 0x72 selects a location and port 0x73 carries its data, so each data access is preceded
  // by a write of the index.
  uint8_t Index = 0x51, Value = 0x02;
  ASSERT_EQ(Io->Io.Write(Io, EfiCpuIoWidthUint8, 0x72, 1, &Index), EFI_SUCCESS);
  ASSERT_EQ(Io->Io.Write(Io, EfiCpuIoWidthUint8, 0x73, 1, &Value), EFI_SUCCESS);
  // Starts at a value other than the one written, so a read that stores nothing is noticed.
  uint8_t Read = 0;
  ASSERT_EQ(Io->Io.Write(Io, EfiCpuIoWidthUint8, 0x72, 1, &Index), EFI_SUCCESS);
  ASSERT_EQ(Io->Io.Read(Io, EfiCpuIoWidthUint8, 0x73, 1, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, 0x02);
}

}  // namespace
