/*
 * Drives boots of a simulated machine and reads back what the driver left on it. Boot builds the
 * platform that loading, protocol calls and the lookups work through, so it has to come first.
 * LoadDriver then goes before Process and Finish, which look the protocol up on the core and call
 * it as an outside caller.
 */
#include "tests/flashmirror/fixture.h"

#include <cstdio>

#include "generated/dxe_driver_images.h"

namespace fmtest {

void FlashMirrorTest::Boot(const std::string& Overlay) {
  // State has to be taken while the old platform still exists; the new one below starts from it.
  if (P) Machine = P->State();
  P.reset();
  OverlayText = Overlay;
  sim::Json Data = sim::Json::parse(Overlay);
  if (!Data.contains("extends")) Data["extends"] = sim::kDefaultProfile;
  Prof = sim::ParseProfile(Data.dump(), "flashmirror-test.json");
  P = std::make_unique<sim::Platform>(Prof, Machine);
}

void FlashMirrorTest::TearDown() {
  if (!P) return;
  for (auto& F : P->Faults()) ADD_FAILURE() << "board fault: " << F;
}

EFI_STATUS FlashMirrorTest::LoadDriver() { return P->LoadAndStartDriver(FlashMirrorDxeImage); }

static RegionMirrorProtocol* Protocol(sim::Platform& P) {
  return static_cast<RegionMirrorProtocol*>(P.Core().Find(REGION_MIRROR_PROTOCOL_GUID));
}

bool FlashMirrorTest::Process(EFI_STATUS* Status) {
  RegionMirrorProtocol* M = Protocol(*P);
  EXPECT_NE(M, nullptr);
  // Stays EFI_ABORTED for the caller when the run ends before the protocol function returns.
  EFI_STATUS S = EFI_ABORTED;
  bool Ok = P->RunAs("caller", [&] { S = M->ProcessBackupRequest(); });
  if (Status) *Status = S;
  return Ok;
}

bool FlashMirrorTest::Finish(EFI_STATUS* Status) {
  RegionMirrorProtocol* M = Protocol(*P);
  EXPECT_NE(M, nullptr);
  EFI_STATUS S = EFI_ABORTED;
  bool Ok = P->RunAs("caller", [&] { S = M->FinishBackupRequest(); });
  if (Status) *Status = S;
  return Ok;
}

bool FlashMirrorTest::RunBoot(const std::string& Overlay) {
  Boot(Overlay);
  LoadDriver();
  // Finish is skipped when Process returns false, but FinishBoot below runs either way.
  bool Ok = Process() && Finish();
  P->FinishBoot();
  return Ok;
}

// Null when no such variable exists; the pointer refers into the current platform's store, so
// don't keep it across a Boot.
const sim::Variable* FlashMirrorTest::Var(const std::string& Name, const EFI_GUID& Guid) {
  auto& Vars = P->Core().Nv().Variables;
  auto It = Vars.find(sim::VariableKey{sim::ToU16(Name), Guid});
  return It == Vars.end() ? nullptr : &It->second;
}

std::vector<std::u16string> FlashMirrorTest::Messages() {
  sim::BootMessageConsole* C = sim::FindBootMessageConsole(*P);
  return C ? C->Messages : std::vector<std::u16string>{};
}

std::vector<sim::SpiExecuteRecord> FlashMirrorTest::Executed(uint32_t Operation, bool WritesOnly) {
  std::vector<sim::SpiExecuteRecord> Out;
  for (auto& R : Spi().Log)
    if (R.Operation == Operation && (!WritesOnly || R.Status == EFI_SUCCESS)) Out.push_back(R);
  return Out;
}

std::vector<uint8_t> FlashMirrorTest::WindowBytes(uint64_t Address, uint32_t Size) {
  std::vector<uint8_t> Bytes(Size);
  // The part is addressed by offset: window address 0xFFB00000 reads from 0xB00000.
  Flash().Part->Contents().Read(uint32_t(Address - kWindowBase), Bytes.data(), Size);
  return Bytes;
}

void FlashMirrorTest::ExpectWriteWindowClosed() {
  EXPECT_EQ(Flash().BiosControl(Brd()) & 1, 0) << "BIOS write enable left set";
  for (unsigned R : {0u, 1u, 3u, 4u}) EXPECT_TRUE(Flash().ProtectedRange[R] >> 31) << "range " << R << " left open";
  // The low byte of MSR 0x202 is the memory type, so this holds only for profiles that keep the
  // flash window's MTRR there.
  EXPECT_EQ(Brd().PeekMsr(0, 0x202) & 0xFF, 5u) << "flash MTRR not write-protect";
  // The mask covers CR0.CD (bit 30) and CR0.NW (bit 29).
  EXPECT_EQ(Brd().Cr0 & 0x60000000, 0u) << "caching left disabled";
}

static std::string Hex(const std::vector<uint8_t>& Bytes) {
  std::string S;
  char B[4];
  for (uint8_t V : Bytes) std::snprintf(B, sizeof B, "%02X", V), S += B;
  return S;
}

// Gives a bare JSON member without outer braces, for the caller to place inside an overlay object;
// Value 1 becomes the data "01".
std::string FlashMirrorTest::RequestVariable(uint8_t Value, uint32_t Attributes) {
  return "\"UpdateBackupBIOSImage\": {\"guid\": \"D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8\", \"attributes\": " +
         std::to_string(Attributes) + ", \"data\": \"" + Hex({Value}) + "\"}";
}

std::string FlashMirrorTest::BootIdentifyVariable(const std::vector<uint8_t>& Data) {
  return "\"BIOSBootIdentify\": {\"guid\": \"4EFDD949-E871-4A21-96B6-B161B271B9BF\", \"attributes\": 7, \"data\": \"" +
         Hex(Data) + "\"}";
}

}  // namespace fmtest
