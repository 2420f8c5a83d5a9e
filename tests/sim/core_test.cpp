// Firmware-core behaviour the drivers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/common/sim_fixture.h"

namespace {

// Calls the boot and runtime services of the simulated firmware core as a driver would, and checks
// handles, protocols, pool buffers, variables, reset and stall. The fixture makes a fresh platform
// for each test and takes the service tables from it. Pool misuse and leaks end up as text in the
// board's fault list, so the pool tests read that list as well as the returned status. The GUIDs
// here stand for protocols with no real interface behind them: tests compare interface pointers
// and never call through them.
constexpr EFI_GUID kA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

// Bs and Rs are taken from the platform made in SetUp. A test that replaces Plat must fetch the
// tables again from the new one. X and Y serve only as two distinct interface addresses; their
// values do not matter.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Plat = simtest::MakePlatform(simtest::MinimalProfile());
    Bs = Plat->Core().BootServices();
    Rs = Plat->Core().RuntimeServices();
  }
  std::vector<std::string> Faults() { return Plat->TheBoard().Faults(); }
  std::unique_ptr<sim::Platform> Plat;
  EFI_BOOT_SERVICES* Bs;
  EFI_RUNTIME_SERVICES* Rs;
  int X = 1, Y = 2;
};

TEST_F(CoreTest, SystemTableLeadsToTheServiceTables) {
  EFI_SYSTEM_TABLE* St = Plat->Core().SystemTable();
  auto* Bytes = reinterpret_cast<uint8_t*>(St);
  // Raw offsets, not member names, pin the 64-bit table layout that a separately built driver
  // image relies on.
  EXPECT_EQ(*reinterpret_cast<EFI_BOOT_SERVICES**>(Bytes + 0x60), Bs);
  EXPECT_EQ(*reinterpret_cast<EFI_RUNTIME_SERVICES**>(Bytes + 0x58), Rs);
}

TEST_F(CoreTest, InstallOnNewAndExistingHandles) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kA, &X, nullptr), EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  EFI_HANDLE Same = H;
  // The first nullptr is the interface paired with kB, and the second ends the list. The end is
  // recognised only where a GUID is expected, so a null interface does not cut the list short.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Same, &kB, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Same, H) << "a handle variable holding a handle adds to it";
  // Preset to a non-null address, so the null seen below must have been written by the call.
  void* I = &Y;
  EXPECT_EQ(Bs->HandleProtocol(H, &kB, &I), EFI_SUCCESS);
  EXPECT_EQ(I, nullptr) << "a marker protocol has a null interface";
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Same, &kA, &Y, nullptr), EFI_INVALID_PARAMETER)
      << "the same protocol twice on one handle";
  EFI_HANDLE Other = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Other, &kA, EFI_NATIVE_INTERFACE, &Y), EFI_SUCCESS);
  EXPECT_NE(Other, H);
}

TEST_F(CoreTest, LocateProtocolFindsTheFirstInstance) {
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  Bs->InstallProtocolInterface(&H1, &kA, EFI_NATIVE_INTERFACE, &X);
  Bs->InstallProtocolInterface(&H2, &kA, EFI_NATIVE_INTERFACE, &Y);
  void* I = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&kA, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &X);
  EXPECT_EQ(Bs->LocateProtocol(&kB, nullptr, &I), EFI_NOT_FOUND);

  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  // Handles come back in installation order, in a pool buffer that the caller must free.
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kA, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Handles[0], H1);
  EXPECT_EQ(Handles[1], H2);
  EXPECT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kB, nullptr, &Count, &Handles), EFI_NOT_FOUND);

  // Hides a protocol that is still installed on both handles: a lookup by GUID finds nothing, and
  // asking the handle itself gives EFI_UNSUPPORTED.
  Plat->Core().AbsentProtocols.push_back(kA);
  EXPECT_EQ(Bs->LocateProtocol(&kA, nullptr, &I), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->HandleProtocol(H1, &kA, &I), EFI_UNSUPPORTED);
}

TEST_F(CoreTest, UninstallingTheLastProtocolRemovesTheHandle) {
  EFI_HANDLE H = nullptr;
  Bs->InstallProtocolInterface(&H, &kA, EFI_NATIVE_INTERFACE, &X);
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, &kA, &Y), EFI_NOT_FOUND) << "the interface must match";
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, &kA, &X), EFI_SUCCESS);
  void* I;
  // The handle itself is gone, so the status is EFI_INVALID_PARAMETER and not the EFI_UNSUPPORTED
  // of a live handle that lacks the protocol.
  EXPECT_EQ(Bs->HandleProtocol(H, &kA, &I), EFI_INVALID_PARAMETER);
}

TEST_F(CoreTest, PoolKeepsTypesAndCatchesMisuse) {
  void* Nvs = nullptr;
  void* Data = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiACPIMemoryNVS, 83, &Nvs), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Data), EFI_SUCCESS);
  EXPECT_LT(reinterpret_cast<uint64_t>(Nvs) + 83, 0x100000000ull) << "below 4 GiB";
  ASSERT_NE(Plat->Core().FindBuffer(Nvs), nullptr);
  // Offset 82 is the last of the 83 bytes: a pointer into the middle or end of a buffer finds it
  // too, not just its start.
  EXPECT_EQ(Plat->Core().FindBuffer(static_cast<uint8_t*>(Nvs) + 82)->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(Bs->FreePool(Data), EFI_SUCCESS);
  EXPECT_TRUE(Faults().empty());
  // The second free is refused with a status and also recorded, so a driver that ignores the
  // status is still caught.
  EXPECT_EQ(Bs->FreePool(Data), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Faults().size(), 1u);
  EXPECT_NE(Faults()[0].find("double free"), std::string::npos);
}

#ifndef FW_SANITIZE  // under AddressSanitizer the write itself is caught
TEST_F(CoreTest, WriteOutsideABufferIsReported) {
  void* Data = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 10, &Data), EFI_SUCCESS);
  // Offset 10 is the first byte past the buffer. The volatile access keeps the compiler from
  // dropping a store that nothing reads.
  static_cast<volatile uint8_t*>(Data)[10] = 0;
  Bs->FreePool(Data);
  ASSERT_EQ(Faults().size(), 1u);
  EXPECT_NE(Faults()[0].find("write outside pool buffer"), std::string::npos);
}
#endif

// The pool's memory is reused from one boot to the next in a process: a new
// buffer must show the core's fresh fill, never what the last boot left there.
TEST_F(CoreTest, ANewBootsPoolShowsNothingOfTheLastBoot) {
  constexpr size_t kSize = 0x11000;
  void* Old = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, kSize, &Old), EFI_SUCCESS);
  std::memset(Old, 0x5A, kSize);
  // The old platform must be gone before the new one is made; a plain assignment would build the
  // second while the first still held its pool. Old is deliberately left unfreed and must not be
  // used after this.
  Plat.reset();
  Plat = simtest::MakePlatform(simtest::MinimalProfile());
  void* New = nullptr;
  ASSERT_EQ(Plat->Core().BootServices()->AllocatePool(EfiBootServicesData, kSize, &New), EFI_SUCCESS);
  const auto* Bytes = static_cast<const uint8_t*>(New);
  // Every byte must be the 0xCD fill; a single 0x5A left from the first boot lowers the count.
  EXPECT_EQ(std::count(Bytes, Bytes + kSize, 0xCD), ptrdiff_t(kSize));
  Plat->Core().BootServices()->FreePool(New);
  EXPECT_TRUE(Faults().empty());
}

TEST_F(CoreTest, LeaksOfBootServicesDataAreReportedAtBootEnd) {
  void* Kept = nullptr;
  void* Leaked = nullptr;
  Plat->Core().SetRunningImage("SomeDxe");
  Bs->AllocatePool(EfiACPIMemoryNVS, 8, &Kept);
  Bs->AllocatePool(EfiBootServicesData, 8, &Leaked);
  Plat->FinishBoot();
  // Only the boot-services buffer counts as a leak. The ACPI NVS buffer is just as unfreed, but
  // memory of that type is meant to outlive the boot.
  ASSERT_EQ(Faults().size(), 1u);
  EXPECT_NE(Faults()[0].find("leak: 8 bytes"), std::string::npos);
  EXPECT_NE(Faults()[0].find("SomeDxe"), std::string::npos);
}

// A buffer an image allocates while it serves a call from the platform is the
// image's: its leak is reported under the image's name; one it hands over is not.
TEST_F(CoreTest, ImagePoolServicesChargeTheImageWhoeverCalledIt) {
  EFI_HANDLE Image = Plat->Core().LoadImage("ServingDxe");
  EFI_BOOT_SERVICES* Own = Plat->Core().ImageSystemTable(Image)->BootServices;
  ASSERT_NE(Own, Bs);
  EXPECT_EQ(Plat->Core().LoadedImage(Image)->SystemTable, Plat->Core().ImageSystemTable(Image));
  // The running image is still the platform, so the owner can only come from the table the call
  // went through.
  ASSERT_EQ(Plat->Core().RunningImage(), "platform");
  void* Leaked = nullptr;
  void* Handed = nullptr;
  void* Freed = nullptr;
  ASSERT_EQ(Own->AllocatePool(EfiBootServicesData, 24, &Leaked), EFI_SUCCESS);
  ASSERT_EQ(Own->AllocatePool(EfiBootServicesData, 8, &Handed), EFI_SUCCESS);
  ASSERT_EQ(Own->AllocatePool(EfiBootServicesData, 8, &Freed), EFI_SUCCESS);
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Own->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  // A buffer that a service allocates on the caller's behalf is charged to the image as well.
  EXPECT_EQ(Plat->Core().FindBuffer(Handles)->Owner, "ServingDxe");
  EXPECT_EQ(Plat->Core().RunningImage(), "platform");
  Own->FreePool(Freed);
  Own->FreePool(Handles);
  // Adopting takes the buffer off the image's account without freeing it. The differing sizes tell
  // the two apart: the one remaining fault must name 24 bytes, not 8.
  Plat->Core().Adopt(Handed);
  Plat->FinishBoot();
  ASSERT_EQ(Faults().size(), 1u);
  EXPECT_NE(Faults()[0].find("leak: 24 bytes"), std::string::npos) << Faults()[0];
  EXPECT_NE(Faults()[0].find("ServingDxe"), std::string::npos) << Faults()[0];
}

TEST_F(CoreTest, NthAllocationFailsAndIsNamed) {
  // With n allocations made so far, A is number n + 1 and succeeds, and B is n + 2 and fails.
  // Loading the image in between must not add to the count, or A would be the one to fail.
  Plat->Core().FailAllocationAt = Plat->Core().AllocationCount() + 2;
  EFI_HANDLE Image = Plat->Core().LoadImage("AskingDxe");
  EFI_BOOT_SERVICES* Own = Plat->Core().ImageSystemTable(Image)->BootServices;
  void* A = nullptr;
  void* B = nullptr;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 4, &A), EFI_SUCCESS);
  EXPECT_FALSE(Plat->Core().InjectedFailure);
  EXPECT_EQ(Own->AllocatePool(EfiACPIMemoryNVS, 83, &B), EFI_OUT_OF_RESOURCES);
  ASSERT_TRUE(Plat->Core().InjectedFailure);
  const sim::FailedAllocation& F = *Plat->Core().InjectedFailure;
  EXPECT_EQ(F.Sequence, Plat->Core().FailAllocationAt);
  EXPECT_EQ(F.Size, 83u);
  EXPECT_EQ(F.Type, EfiACPIMemoryNVS);
  EXPECT_EQ(F.Owner, "AskingDxe");
  EXPECT_EQ(sim::MemoryTypeName(F.Type), "EfiACPIMemoryNVS");
  // B was never allocated, so A is the only buffer to give back.
  Bs->FreePool(A);
}

constexpr EFI_GUID kVendor = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};

TEST_F(CoreTest, VariablesStoreDeleteAndSurviveAResetWhenNonVolatile) {
  uint8_t One = 1;
  // Attributes 7 are non-volatile (1), boot-service (2) and runtime access (4); the 6 below lacks
  // the non-volatile bit.
  ASSERT_EQ(Rs->SetVariable(u"Nv", &kVendor, 7, 1, &One), EFI_SUCCESS);
  ASSERT_EQ(Rs->SetVariable(u"Volatile", &kVendor, 6, 1, &One), EFI_SUCCESS);
  uint8_t Byte = 0;
  UINTN Size = 0;
  // Size goes in as 0 and comes back as the 1 byte needed, which the next call then uses as its
  // buffer size.
  EXPECT_EQ(Rs->GetVariable(u"Nv", &kVendor, nullptr, &Size, &Byte), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 1u);
  uint32_t Attributes = 0;
  EXPECT_EQ(Rs->GetVariable(u"Nv", &kVendor, &Attributes, &Size, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Attributes, 7u);

  // A second platform on the first one's state plays the part of the next boot.
  auto Next = simtest::MakePlatform(simtest::MinimalProfile(), Plat->State());
  EFI_RUNTIME_SERVICES* Rs2 = Next->Core().RuntimeServices();
  Size = 1;
  EXPECT_EQ(Rs2->GetVariable(u"Nv", &kVendor, nullptr, &Size, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Rs2->GetVariable(u"Volatile", &kVendor, nullptr, &Size, &Byte), EFI_NOT_FOUND);
  EXPECT_EQ(Rs2->SetVariable(u"Nv", &kVendor, 0, 0, nullptr), EFI_SUCCESS) << "size 0 deletes";
  EXPECT_EQ(Rs2->GetVariable(u"Nv", &kVendor, nullptr, &Size, &Byte), EFI_NOT_FOUND);
  // Deleting a variable that no longer exists is an error, not a silent success.
  EXPECT_EQ(Rs2->SetVariable(u"Nv", &kVendor, 0, 0, nullptr), EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI ResettingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* St) {
  St->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;  // never reached
}

TEST_F(CoreTest, ResetSystemEndsTheBoot) {
  const DxeDriverImage Resetting = {"ResettingDxe", ResettingEntry, {}, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0};
  EFI_STATUS Status = Plat->LoadAndStartDriver(Resetting);
  // The entry's own return value would be EFI_SUCCESS, so EFI_ABORTED shows that control left it
  // inside ResetSystem.
  EXPECT_EQ(Status, EFI_ABORTED);
  EXPECT_TRUE(Plat->ResetRequested());
  EXPECT_EQ(Plat->Core().ResetType, EfiResetCold);
}

TEST_F(CoreTest, StallAdvancesTheVirtualClock) {
  uint64_t Before = Plat->TheBoard().NowNs();
  Bs->Stall(22000);
  // Stall takes microseconds and the clock counts nanoseconds: 22,000 x 1,000 = 22,000,000,
  // exactly, with no extra cost for the call.
  EXPECT_EQ(Plat->TheBoard().NowNs() - Before, 22000000u);
}

}  // namespace
