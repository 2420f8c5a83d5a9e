/*
 * Builds the platform's FADT and DSDT and keeps the list of ACPI tables that drivers read and
 * change through three firmware protocols. The constructor wires the protocol structures to the
 * static callbacks, installs those the platform publishes, then adds the configured tables. Each
 * callback finds its AcpiTables through the Owner stored beside the protocol and works on the
 * shared List. A superseded table stays in List marked Replaced, so the history can be inspected,
 * while lookups of current tables skip it; uninstalling erases the entry.
 */
#include "sim/platform/acpi.h"

#include <algorithm>
#include <cstring>

#include "sim/board/chipset.h"

namespace sim {

namespace {

constexpr size_t kHeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
constexpr size_t kChecksumOffset = offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum);
constexpr size_t kOemIdOffset = offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId);
constexpr size_t kOemTableIdOffset = offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId);
// Both latencies are 2-byte fields, so a FADT needs at least 100 bytes to hold them.
constexpr size_t kPLvl2LatOffset = 96;
constexpr size_t kPLvl3LatOffset = 98;

// The power-management register blocks in the ACPI I/O space, at their offsets from
// its base, as the FADT names them: 32-bit address, length byte, 64-bit form (0: none;
// a Generic Address Structure cannot give the 256 bits of GPE0).
struct FadtBlock {
  size_t AddressOffset;
  size_t LengthOffset;
  size_t ExtendedOffset;
  uint16_t BaseOffset;
  uint8_t Length;
};
constexpr FadtBlock kFadtBlocks[] = {
    {56, 88, 148, 0x00, 4},   // PM1a event
    {64, 89, 172, 0x04, 2},   // PM1a control
    {72, 90, 196, 0x50, 1},   // PM2 control (bus-master arbitration)
    {76, 91, 208, 0x08, 4},   // PM timer
    {80, 92, 0, 0x80, 0x20},  // GPE0
};

// The processor block of the ACPI I/O space (P_CNT, P_LVL2, P_LVL3): P_LVL2 is the
// port that I/O MWAIT redirection captures.
constexpr uint16_t kProcessorBlockOffset = 0x10;
// Four bytes of P_CNT, then one each for P_LVL2 and P_LVL3: with a base of 0x400 they lie at
// 0x410, 0x414 and 0x415.
constexpr uint8_t kProcessorBlockLength = 6;
// MakeDsdt forms each name with a single digit, so this cannot exceed 10.
constexpr unsigned kProcessorCount = 8;

constexpr uint8_t kGasSystemIo = 1;
constexpr uint8_t kGasAccessByte = 1;

// Little-endian. The cast keeps a top byte of 0x80 or more from being shifted into the sign of an
// int. The caller must make sure that four bytes are there.
uint32_t Get32(const uint8_t* P) { return P[0] | P[1] << 8 | P[2] << 16 | uint32_t(P[3]) << 24; }

// Writes little-endian and does not grow T; the caller checks that the field fits.
void Put(std::vector<uint8_t>& T, size_t Offset, uint64_t Value, unsigned Bytes) {
  for (unsigned I = 0; I < Bytes; ++I) T[Offset + I] = uint8_t(Value >> (8 * I));
}

// One register block in the FADT, in both forms where the table is long enough for them.
void PutFadtBlock(std::vector<uint8_t>& T, const FadtBlock& B, uint16_t AcpiBase) {
  // With a base of 0x400 the PM timer is at 0x408 and GPE0 at 0x480.
  uint16_t Address = uint16_t(AcpiBase + B.BaseOffset);
  // Each form is tested by itself: a FADT of 116 bytes gets the 32-bit addresses and the lengths,
  // but none of the 64-bit forms, which start at 148.
  if (T.size() >= B.AddressOffset + 4) Put(T, B.AddressOffset, Address, 4);
  if (T.size() > B.LengthOffset) T[B.LengthOffset] = B.Length;
  // A Generic Address Structure takes 12 bytes: space, width in bits, bit offset, access size and
  // an 8-byte address. The bit offset is left at the zero that Header put there.
  if (B.ExtendedOffset != 0 && T.size() >= B.ExtendedOffset + 12) {
    T[B.ExtendedOffset] = kGasSystemIo;
    T[B.ExtendedOffset + 1] = uint8_t(B.Length * 8);
    T[B.ExtendedOffset + 3] = kGasAccessByte;
    Put(T, B.ExtendedOffset + 4, Address, 8);
  }
}

// AML package length, in the shortest encoding, of a body of Length bytes.
void PutPkgLength(std::vector<uint8_t>& Aml, size_t Length) {
  // The encoded length counts its own bytes, hence the added 1, 2 or 3. One byte holds up to 63: a
  // body of 10 bytes gives 0x0B.
  if (Length + 1 < 0x40) {
    Aml.push_back(uint8_t(Length + 1));
  } else if (Length + 2 < 0x1000) {
    // The top two bits of the first byte count the bytes that follow, and its low four bits are
    // the lowest of the length. A body of 100 gives 102 = 0x66, written 0x46 0x06.
    size_t L = Length + 2;
    Aml.push_back(uint8_t(0x40 | (L & 0x0F)));
    Aml.push_back(uint8_t(L >> 4));
  } else {
    // Three bytes carry 20 bits of length: a body of 5000 gives 5003 = 0x138B, written 0x8B 0x38
    // 0x01. A length above 0xFFFFF would lose its top bits.
    size_t L = Length + 3;
    Aml.push_back(uint8_t(0x80 | (L & 0x0F)));
    Aml.push_back(uint8_t(L >> 4));
    Aml.push_back(uint8_t(L >> 12));
  }
}

uint8_t Sum(const std::vector<uint8_t>& Bytes) {
  uint8_t S = 0;
  for (uint8_t B : Bytes) S = uint8_t(S + B);
  return S;
}

// Makes all bytes sum to zero modulo 256: if the others sum to 0x34, the checksum is 0xCC. The old
// value is cleared first so that it does not count. Any later change to the table needs another
// call.
void FixChecksum(std::vector<uint8_t>& Bytes) {
  Bytes[kChecksumOffset] = 0;
  Bytes[kChecksumOffset] = uint8_t(0 - Sum(Bytes));
}

// A zeroed table of Length bytes with its header filled in, except for the checksum, which the
// caller sets with FixChecksum once the body is complete. The writes are unchecked, so Length must
// cover the header.
std::vector<uint8_t> Header(const char* Signature, uint32_t Length, uint8_t Revision, const char* OemTableId) {
  std::vector<uint8_t> T(Length, 0);
  std::memcpy(T.data(), Signature, 4);
  for (int I = 0; I < 4; ++I) T[4 + I] = uint8_t(Length >> (8 * I));
  T[8] = Revision;
  std::memcpy(T.data() + kOemIdOffset, "SIMBRD", 6);
  // An identifier shorter than eight characters stays padded with zeros, which
  // AcpiTable::OemTableId cuts off again; a longer one is truncated.
  std::memcpy(T.data() + kOemTableIdOffset, OemTableId, std::min<size_t>(8, std::strlen(OemTableId)));
  T[24] = 1;
  std::memcpy(T.data() + 28, "SIM ", 4);
  T[32] = 1;
  return T;
}

}  // namespace

std::string AcpiTable::Signature() const {
  return Bytes.size() >= 4 ? std::string(Bytes.begin(), Bytes.begin() + 4) : "";
}

std::string AcpiTable::OemTableId() const {
  if (Bytes.size() < kOemTableIdOffset + 8) return "";
  std::string Id(Bytes.begin() + kOemTableIdOffset, Bytes.begin() + kOemTableIdOffset + 8);
  return Id.substr(0, Id.find('\0'));
}

// The length the table claims in its header, which need not equal Bytes.size().
uint32_t AcpiTable::Length() const { return Bytes.size() >= 8 ? Get32(Bytes.data() + 4) : 0; }

bool AcpiTable::ChecksumValid() const { return Sum(Bytes) == 0; }

// Fields that lie beyond Length are left out, and an AcpiBase of zero leaves all register blocks
// zero. The checksum comes last because it covers everything written before it.
std::vector<uint8_t> MakeFadt(uint8_t Revision, uint32_t Length, uint16_t PLvl2Lat, uint16_t PLvl3Lat,
                              uint16_t AcpiBase) {
  std::vector<uint8_t> T = Header("FACP", Length, Revision, "SIMFACP");
  if (Length >= kPLvl3LatOffset + 2) {
    Put(T, kPLvl2LatOffset, PLvl2Lat, 2);
    Put(T, kPLvl3LatOffset, PLvl3Lat, 2);
  }
  if (AcpiBase != 0)
    for (const FadtBlock& B : kFadtBlocks) PutFadtBlock(T, B, AcpiBase);
  FixChecksum(T);
  return T;
}

// Scope (\_PR) { Processor (CPUn, n, AcpiBase + 0x10, 6) for n = 0 to 7 }: the objects the
// processor SSDTs extend. Without an ACPI I/O space the processors have no processor block.
std::vector<uint8_t> MakeDsdt(uint16_t AcpiBase) {
  std::vector<uint8_t> Processors;
  for (unsigned N = 0; N < kProcessorCount; ++N) {
    // Name, processor number, 4-byte block address and block length make 10 bytes. With the two
    // opcode bytes and one length byte, each processor takes 13.
    std::vector<uint8_t> Body = {'C', 'P', 'U', uint8_t('0' + N), uint8_t(N)};
    uint32_t Block = AcpiBase != 0 ? uint32_t(AcpiBase + kProcessorBlockOffset) : 0;
    for (int I = 0; I < 4; ++I) Body.push_back(uint8_t(Block >> (8 * I)));
    Body.push_back(AcpiBase != 0 ? kProcessorBlockLength : 0);
    Processors.insert(Processors.end(), {0x5B, 0x83});  // ProcessorOp
    PutPkgLength(Processors, Body.size());
    Processors.insert(Processors.end(), Body.begin(), Body.end());
  }
  // AML names are four characters, so PR is padded with underscores behind the root prefix.
  std::vector<uint8_t> Scope = {'\\', '_', 'P', 'R', '_'};
  Scope.insert(Scope.end(), Processors.begin(), Processors.end());
  std::vector<uint8_t> Aml = {0x10};  // ScopeOp
  PutPkgLength(Aml, Scope.size());
  Aml.insert(Aml.end(), Scope.begin(), Scope.end());

  // The package length precedes the body, so the body is built first. Eight processors make a
  // scope body of 5 + 104 = 109 bytes and 112 bytes of AML.
  std::vector<uint8_t> T = Header("DSDT", uint32_t(kHeaderSize + Aml.size()), 2, "SIMDSDT");
  std::copy(Aml.begin(), Aml.end(), T.begin() + kHeaderSize);
  FixChecksum(T);
  return T;
}

// The protocol members call these as plain functions, so the instance is recovered by casting This
// to the enclosing interface. That requires Protocol to stay the first member of each interface
// structure.
struct AcpiThunks {
  static EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* This, void* Buffer, UINTN Size, UINTN* Key) {
    AcpiTables& A = *reinterpret_cast<AcpiTables::TableInterface*>(This)->Owner;
    // Counted before any check, so refused calls count too. FailInstallAt is compared with this
    // count: 1 means the first call, and 0 turns the failure off.
    ++A.InstallCalls;
    if (Buffer == nullptr || Key == nullptr || Size < kHeaderSize) return EFI_INVALID_PARAMETER;
    auto* Bytes = static_cast<const uint8_t*>(Buffer);
    if (Get32(Bytes + 4) != Size) return EFI_INVALID_PARAMETER;
    if (A.FailInstallAt != 0 && A.InstallCalls == A.FailInstallAt) return A.FailInstallStatus;
    if (A.RefuseSecondFadt && std::memcmp(Bytes, "FACP", 4) == 0 && A.Current("FACP") != nullptr)
      return EFI_ACCESS_DENIED;
    AcpiTable T;
    T.Bytes.assign(Bytes, Bytes + Size);
    // Recorded before the checksum is recomputed, since afterwards it would hold for any table.
    T.ChecksumValidAsGiven = Sum(T.Bytes) == 0;
    FixChecksum(T.Bytes);
    T.Versions = AcpiVersion10b | AcpiVersion20 | AcpiVersion30;
    T.Handle = A.NextHandle++;
    T.Origin = A.Plat.Core().RunningImage();
    // T is moved from here, so the key is read back from the end of List, where AddTable appends.
    A.AddTable(std::move(T));
    *Key = A.List.back().Handle;
    return EFI_SUCCESS;
  }

  // Replaces the current table behind *Handle (the only use the drivers make of
  // it): in place, or by removing it and adding the new one under a new handle.
  static EFI_STATUS EFIAPI SetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL* This, void* Table, BOOLEAN Checksum,
                                        uint32_t Version, UINTN* Handle) {
    AcpiTables& A = *reinterpret_cast<AcpiTables::SupportInterface*>(This)->Owner;
    ++A.SetCalls;
    if (Handle == nullptr || Table == nullptr || *Handle == 0) return EFI_INVALID_PARAMETER;
    // This configured failure comes before the list is touched, so the old table stays current.
    if (EFI_ERROR(A.SetAcpiTableStatus)) return A.SetAcpiTableStatus;
    auto* Bytes = static_cast<const uint8_t*>(Table);
    uint32_t Length = Get32(Bytes + 4);
    if (Length < kHeaderSize) return EFI_INVALID_PARAMETER;
    AcpiTable* Old = nullptr;
    for (AcpiTable& T : A.List)
      if (!T.Replaced && T.Handle == *Handle) Old = &T;
    if (Old == nullptr) return EFI_NOT_FOUND;
    // Old points into List, so it must be marked before the push_back below, which may move the
    // elements.
    Old->Replaced = true;
    // The old table is already marked by now, so when adding fails the caller is left with neither
    // table.
    if (A.RemoveThenAdd && EFI_ERROR(A.AddStatus)) return A.AddStatus;
    AcpiTable T;
    T.Bytes.assign(Bytes, Bytes + Length);
    T.ChecksumValidAsGiven = Sum(T.Bytes) == 0;
    if (Checksum) FixChecksum(T.Bytes);
    T.Versions = Version;
    // In place, the new table keeps the caller's handle; otherwise it takes the next free one, and
    // *Handle is updated either way.
    T.Handle = A.RemoveThenAdd ? A.NextHandle++ : *Handle;
    T.Origin = A.Plat.Core().RunningImage();
    A.List.push_back(std::move(T));
    *Handle = A.List.back().Handle;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI PublishTables(EFI_ACPI_SUPPORT_PROTOCOL* This, uint32_t Version) {
    ++reinterpret_cast<AcpiTables::SupportInterface*>(This)->Owner->PublishCalls;
    return EFI_SUCCESS;
  }

  // A platform table is found only when PlatformTablesHaveKeys is set; otherwise its key gives
  // EFI_NOT_FOUND, as a replaced table's does.
  static EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL* This, UINTN Key) {
    AcpiTables& A = *reinterpret_cast<AcpiTables::TableInterface*>(This)->Owner;
    for (auto It = A.List.begin(); It != A.List.end(); ++It)
      if (!It->Replaced && It->Handle == Key && (It->Origin != "platform" || A.PlatformTablesHaveKeys)) {
        // The erase invalidates It, so the loop must not go on.
        A.List.erase(It);
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }

  // The index counts the current tables; each call hands out a fresh pool copy.
  static EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL* This, int64_t Index, void** Table, uint32_t* Version,
                                        UINTN* Handle) {
    AcpiTables& A = *reinterpret_cast<AcpiTables::SupportInterface*>(This)->Owner;
    if (Table == nullptr || Version == nullptr || Handle == nullptr || Index < 0) return EFI_INVALID_PARAMETER;
    // Only current tables advance the count: in a list of one replaced and two current tables,
    // index 1 is the last.
    int64_t Seen = 0;
    for (const AcpiTable& T : A.List) {
      if (T.Replaced) continue;
      if (Seen++ != Index) continue;
      void* Copy = nullptr;
      EFI_STATUS Status = A.Plat.Core().Allocate(EfiBootServicesData, T.Bytes.size(), &Copy);
      if (EFI_ERROR(Status)) return Status;
      std::memcpy(Copy, T.Bytes.data(), T.Bytes.size());
      *Table = Copy;
      *Version = T.Versions;
      *Handle = T.Handle;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  // The current tables by index, as the core keeps them. The member takes no
  // instance: it serves the protocol of the active core.
  static EFI_STATUS EFIAPI SdtGetAcpiTable(UINTN Index, EFI_ACPI_SDT_HEADER** Table, EFI_ACPI_TABLE_VERSION* Version,
                                           UINTN* TableKey) {
    FirmwareCore* Core = ActiveCore();
    auto* Sdt =
        Core == nullptr ? nullptr : static_cast<AcpiTables::SdtInterface*>(Core->Find(EFI_ACPI_SDT_PROTOCOL_GUID));
    // Sdt is null both without an active core and when that core does not have the protocol.
    if (Sdt == nullptr || Table == nullptr || Version == nullptr || TableKey == nullptr) return EFI_INVALID_PARAMETER;
    UINTN Seen = 0;
    // Unlike GetAcpiTable, this hands out the listed table's own bytes, so a caller's edits change
    // the table in List and the caller must not free it.
    for (AcpiTable& T : Sdt->Owner->List) {
      if (T.Replaced) continue;
      if (Seen++ != Index) continue;
      *Table = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(T.Bytes.data());
      *Version = T.Versions;
      *TableKey = T.Handle;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};

// Single tables (FADT, DSDT, FACS) replace the one installed before.
void AcpiTables::AddTable(AcpiTable T) {
  // Tables with other signatures, such as SSDTs, accumulate. The old ones are marked before the
  // new one is appended, so that it does not mark itself.
  std::string Signature = T.Signature();
  if (Signature == "FACP" || Signature == "DSDT" || Signature == "FACS")
    for (AcpiTable& Old : List)
      if (!Old.Replaced && Old.Signature() == Signature) Old.Replaced = true;
  List.push_back(std::move(T));
}

// The platform's FADT and DSDT describe the board's ACPI I/O space as the LPC
// bridge (PCI 0:31.0) decodes it at power-on.
AcpiTables::AcpiTables(Platform& P, const AcpiConfig& Config) : Plat(P) {
  RefuseSecondFadt = Config.RefuseSecondFadt;
  RemoveThenAdd = Config.RemoveThenAdd;
  AddStatus = Config.AddStatus;
  TableProtocol.Protocol.InstallAcpiTable = AcpiThunks::InstallAcpiTable;
  TableProtocol.Protocol.UninstallAcpiTable = AcpiThunks::UninstallAcpiTable;
  TableProtocol.Owner = this;
  SupportProtocol.Protocol.GetAcpiTable = AcpiThunks::GetAcpiTable;
  SupportProtocol.Protocol.SetAcpiTable = AcpiThunks::SetAcpiTable;
  SupportProtocol.Protocol.PublishTables = AcpiThunks::PublishTables;
  SupportProtocol.Owner = this;
  SdtProtocol.Protocol.AcpiVersion = kAcpiAllVersions;
  SdtProtocol.Protocol.GetAcpiTable = AcpiThunks::SdtGetAcpiTable;
  SdtProtocol.Owner = this;
  // The handle is kept so that the SDT protocol can be installed on it as well.
  EFI_HANDLE Handle = P.Core().InstallPlatformProtocol(EFI_ACPI_TABLE_PROTOCOL_GUID, &TableProtocol.Protocol);
  if (P.Publishes().Current())
    P.Core().InstallPlatformProtocol(EFI_ACPI_SDT_PROTOCOL_GUID, &SdtProtocol.Protocol, Handle);
  if (P.Publishes().Older())
    P.Core().InstallPlatformProtocol(EFI_ACPI_SUPPORT_PROTOCOL_GUID, &SupportProtocol.Protocol);
  PlatformTablesHaveKeys = !P.Publishes().Older();
  // Read once and given to both tables, so the FADT's register blocks and the DSDT's processor
  // blocks agree.
  const uint16_t AcpiBase = P.TheBoard().TheChipset().AcpiIoBase();
  if (const auto& F = Config.Fadt)
    AddPlatformTable(MakeFadt(F->Revision, F->Length, F->PLvl2Lat, F->PLvl3Lat, AcpiBase), F->Versions, F->Handle);
  if (const auto& D = Config.Dsdt) AddPlatformTable(MakeDsdt(AcpiBase), D->Versions, D->Handle);
}

// Everything the drivers added, replaced tables included, in order of arrival. The pointers lead
// into List, so they should be used before it changes.
std::vector<const AcpiTable*> AcpiTables::Installed() const {
  std::vector<const AcpiTable*> Out;
  for (const AcpiTable& T : List)
    if (T.Origin != "platform") Out.push_back(&T);
  return Out;
}

// The first table in list order that has not been replaced, or nullptr; of several SSDTs this
// finds only the earliest.
const AcpiTable* AcpiTables::Current(const std::string& Signature) const {
  for (const AcpiTable& T : List)
    if (!T.Replaced && T.Signature() == Signature) return &T;
  return nullptr;
}

// Appends without AddTable's replacement step and takes its handle from the configuration, not
// from NextHandle. The origin "platform" is what Installed and UninstallAcpiTable test.
void AcpiTables::AddPlatformTable(std::vector<uint8_t> Bytes, uint32_t Versions, uint64_t Handle) {
  AcpiTable T;
  T.Bytes = std::move(Bytes);
  T.Versions = Versions;
  T.Handle = Handle;
  T.Origin = "platform";
  List.push_back(std::move(T));
}

}  // namespace sim
