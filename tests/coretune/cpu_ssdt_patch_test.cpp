// CpuSsdt patching: the table addresses in every "SSDT" package, the NVS area
// in the first PNVS region, and shapes cut short left alone.
#include "tests/coretune/acpi_fixture.h"

namespace coretune_test {
namespace {

// Builds a table with two packages and two regions out of one compiled CpuSsdt, runs PatchCpuSsdt
// over it once, and checks each copy. Both packages must come out with all four addresses and
// lengths, but the second region must keep its compiled contents.
TEST_F(AcpiTablesTest, SsdtPackageIsPatchedAtEveryOccurrenceAndPnvsOnlyAtTheFirst) {
  PrepareDriver(PmfPStates | PmfMultiThread);
  Bytes T = CompiledTable("CpuSsdt");
  size_t Package = Find(T, "\x08SSDT");
  size_t Region = Find(T, "\x80PNVS");
  ASSERT_NE(Package, std::string::npos);
  ASSERT_NE(Region, std::string::npos);
  // A second package right after the first (the scan stops at the region), a second region at the end.
  ASSERT_LT(Package, Region);
  // 89 bytes reach from the name opcode to the end of the last length field, at offsets 85 to 88.
  // The region's 14 bytes likewise end with its two-byte length at offset 12.
  Bytes SecondPackage(T.begin() + Package, T.begin() + Package + 89);
  Bytes SecondRegion(T.begin() + Region, T.begin() + Region + 14);
  size_t Package2 = Package + 89;
  T.insert(T.begin() + Package2, SecondPackage.begin(), SecondPackage.end());
  // The package went in ahead of the region, which moves the region up by 89 bytes.
  Region += SecondPackage.size();
  size_t Region2 = T.size();
  T.insert(T.end(), SecondRegion.begin(), SecondRegion.end());
  uint32_t L = uint32_t(T.size());
  // Offset 4 is the length in the ACPI table header. PatchCpuSsdt receives only a pointer, so
  // without this update it could not know about the added bytes.
  std::memcpy(T.data() + 4, &L, 4);

  const uint32_t Addresses[] = {0x11110000, 0x22220000, 0x33330000, 0x44440000};
  const uint32_t Lengths[] = {0x2AB, 0x3C0, 0x1F0, 0x150};
  // The order of the entries inside the package, which fixes where each value must appear. Entries
  // are 20 bytes apart; the last has its address at offset 80 and its length at 85.
  const SsdtId Order[] = {SsdtCpu0Ist, SsdtApIst, SsdtCpu0Cst, SsdtApCst};
  for (unsigned E = 0; E < 4; ++E) {
    gCoreTune.SsdtAddress[Order[E]] = Addresses[E];
    gCoreTune.SsdtLength[Order[E]] = Lengths[E];
  }
  AsDriver([&] { PatchCpuSsdt(T.data()); });

  for (size_t P : {Package, Package2}) {
    SCOPED_TRACE("package at " + std::to_string(P));
    for (unsigned E = 0; E < 4; ++E) {
      EXPECT_EQ(Get32(T.data() + P + 20 + 20 * E), Addresses[E]);
      EXPECT_EQ(Get32(T.data() + P + 25 + 20 * E), Lengths[E]);
    }
  }
  EXPECT_EQ(Get32(T.data() + Region + 7), uint32_t(reinterpret_cast<uintptr_t>(Nvs())));
  EXPECT_EQ(Get16(T.data() + Region + 12), 83);
  EXPECT_EQ(Get32(T.data() + Region2 + 7), 0x80000000u) << "only the first region is patched";
  EXPECT_EQ(Get16(T.data() + Region2 + 12), 0xAA55);
}

TEST_F(AcpiTablesTest, PatternsWhoseFieldsDoNotFitAreNotWritten) {
  PrepareDriver(PmfPStates);
  Bytes Real = CompiledTable("CpuSsdt");
  size_t Package = Find(Real, "\x08SSDT");
  size_t Region = Find(Real, "\x80PNVS");
  // 30 bytes hold the first address and length but not the second pair; 88 bytes lack only the
  // final byte of the last length. In both cases the table must stay as it was, not be patched in
  // part.
  for (size_t Keep : {size_t(30), size_t(88)}) {
    SCOPED_TRACE("package cut after " + std::to_string(Keep) + " bytes");
    // Header, then a package cut short at the table's end.
    Bytes T(Real.begin(), Real.begin() + 36);
    T.insert(T.end(), Real.begin() + Package, Real.begin() + Package + Keep);
    uint32_t L = uint32_t(T.size());
    std::memcpy(T.data() + 4, &L, 4);
    void* Buffer = nullptr;
    // The buffer is exactly as long as the table, so a write past the end falls outside the
    // allocation.
    ASSERT_EQ(Platform->Core().Allocate(EfiBootServicesData, L, &Buffer), EFI_SUCCESS);
    std::memcpy(Buffer, T.data(), L);
    // A nonzero address, so that a patch which did get written would change the bytes compared
    // below.
    gCoreTune.SsdtAddress[SsdtApCst] = 0x12345678;
    AsDriver([&] { PatchCpuSsdt(static_cast<uint8_t*>(Buffer)); });
    EXPECT_EQ(std::memcmp(Buffer, T.data(), L), 0);
    Platform->Core().Free(Buffer);
  }
  {
    SCOPED_TRACE("region cut before its length");
    Bytes T(Real.begin(), Real.begin() + 36);
    // Starts one byte early to include the prefix in front of the region opcode, and stops just
    // before the two-byte length. The address field is complete, yet it must not be written
    // either.
    T.insert(T.end(), Real.begin() + Region - 1, Real.begin() + Region + 12);
    uint32_t L = uint32_t(T.size());
    std::memcpy(T.data() + 4, &L, 4);
    void* Buffer = nullptr;
    ASSERT_EQ(Platform->Core().Allocate(EfiBootServicesData, L, &Buffer), EFI_SUCCESS);
    std::memcpy(Buffer, T.data(), L);
    AsDriver([&] { PatchCpuSsdt(static_cast<uint8_t*>(Buffer)); });
    EXPECT_EQ(std::memcmp(Buffer, T.data(), L), 0);
    Platform->Core().Free(Buffer);
  }
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(Platform->Faults().empty()) << Platform->Faults().front();
}

}  // namespace
}  // namespace coretune_test
