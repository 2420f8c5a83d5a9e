/*
 * Checks that the requested output paths can be written before the first boot, then writes the
 * ACPI tables, memory areas and flash image after each one. The boot's report supplies the
 * addresses of the run-time tables, the NVS area and the flash regions. Memory is copied only when
 * the whole range lies in one live pool buffer. A failed write adds a line to Errors and the
 * remaining files are still tried, so one bad path does not stop the rest.
 */
#include "tools/fwsim/run_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/board/spi_flash.h"
#include "tools/fwsim/nvs_init_file.h"

namespace fwsim {

namespace fs = std::filesystem;

namespace {

// A stream failure sticks, so one test after close() covers opening, writing and the final flush.
// errno is cleared first so that an old value is not reported; if the failure leaves it at zero,
// EIO stands in.
void WriteFile(const fs::path& Path, const uint8_t* Bytes, size_t Size, std::vector<std::string>& Errors) {
  errno = 0;
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Bytes), std::streamsize(Size));
  Out.close();
  if (!Out) Errors.push_back(Path.string() + ": " + std::strerror(errno ? errno : EIO));
}

// A value that is not a string gives 0, which LiveBytes and WriteFlashLayout both take as no
// address. Base 16 accepts the 0x prefix.
uint64_t HexOf(const Json& Value) {
  return Value.is_string() ? std::stoull(Value.get<std::string>(), nullptr, 16) : 0;
}

// Length bytes at Address when they lie inside one live pool buffer of the boot.
bool LiveBytes(sim::FirmwareCore& Core, uint64_t Address, uint64_t Length, std::vector<uint8_t>& Bytes) {
  const auto* At = reinterpret_cast<const uint8_t*>(Address);
  const sim::PoolBuffer* Buffer = Address == 0 || Length == 0 ? nullptr : Core.FindBuffer(At);
  // The range may start inside the buffer but must end within it: for a buffer at 0x1000 of 0x100
  // bytes, 0x10 bytes at 0x10F0 pass and 0x11 do not. On false, Bytes keeps its old contents.
  if (Buffer == nullptr || Address + Length > Buffer->Address + Buffer->Size) return false;
  Bytes.assign(At, At + Length);
  return true;
}

void WriteAcpiTables(BootContext& Ctx, const Json& Boot, std::vector<std::string>& Errors) {
  const sim::AcpiTables* A = Ctx.P.Find<sim::AcpiTables>();
  if (A == nullptr || Ctx.Options.AcpiOutputDir.empty()) return;
  std::error_code Ec;
  fs::path Dir(Ctx.Options.AcpiOutputDir);
  // Ec only keeps this call from throwing. An existing directory is no error, and a failed
  // creation shows up through the WriteFile calls below.
  fs::create_directory(Dir, Ec);
  for (const sim::AcpiTable& T : A->Tables())
    if (!T.Replaced) WriteFile(Dir / AmlFileName(T, Ctx.Index), T.Bytes.data(), T.Bytes.size(), Errors);
  // The tables the OS loads later from the CPU SSDT's package, and the NVS
  // area its region covers, as they lie in memory at the end of the boot.
  std::vector<uint8_t> Bytes;
  for (const Json& E : Boot.value("ssdt_package", Json::array()))
    if (LiveBytes(Ctx.P.Core(), HexOf(E["address"]), E.value("length", 0u), Bytes))
      WriteFile(Dir / RuntimeAmlFileName(E["table"].get<std::string>(), Ctx.Index), Bytes.data(), Bytes.size(), Errors);
  // Boot is const, so operator[] may only be used on keys known to exist. Once this test passes,
  // Bytes holds the NVS area for both files below.
  if (!Boot.contains("pnvs") ||
      !LiveBytes(Ctx.P.Core(), HexOf(Boot["pnvs"]["address"]), Boot["pnvs"].value("length", 0u), Bytes))
    return;
  std::string Stem = "boot" + std::to_string(Ctx.Index) + "-PNVS";
  WriteFile(Dir / (Stem + ".bin"), Bytes.data(), Bytes.size(), Errors);
  // The same bytes as acpiexec's initialization file (-fi) for the region's fields.
  for (const sim::AcpiTable& T : A->Tables())
    if (!T.Replaced && T.Signature() == "SSDT" && T.OemTableId() == "CpuSsdt") {
      // The field layout comes from the CPU SSDT and the values from the NVS bytes just saved; an
      // empty result writes no .init file.
      std::string Init = NvsInitFile(T.Bytes, "PNVS", Bytes);
      if (!Init.empty())
        WriteFile(Dir / (Stem + ".init"), reinterpret_cast<const uint8_t*>(Init.data()), Init.size(), Errors);
    }
}

// flashrom's layout format: "START:END NAME", offsets in the part, in hex.
void WriteFlashLayout(const std::string& Path, const Json& Boot, std::vector<std::string>& Errors) {
  // value() returns a copy, and binding it to a const reference keeps it alive to the end of the
  // function.
  const Json& M = Boot.value("flashmirror", Json::object());
  if (!M.contains("regions") || !M.contains("part")) return;
  uint64_t Base = HexOf(M["part"]["window_base"]);
  if (Base == 0) return;
  std::string Text;
  char Line[80];
  for (size_t I = 0; I < M["regions"].size(); ++I) {
    const Json& R = M["regions"][I];
    uint64_t Size = HexOf(R["size"]);
    for (const char* Role : {"source", "destination"}) {
      // Layout offsets count from the start of the part and END is inclusive. With a window base
      // of 0xFF000000, a source of 0xFF200000 and a size of 0x10000, region 0 gives
      // "00200000:0020ffff region0-primary".
      uint64_t Start = HexOf(R[Role]) - Base;
      std::snprintf(Line, sizeof Line, "%08llx:%08llx region%zu-%s\n", static_cast<unsigned long long>(Start),
                    static_cast<unsigned long long>(Start + Size - 1), I, Role[0] == 's' ? "primary" : "backup");
      Text += Line;
    }
  }
  WriteFile(Path, reinterpret_cast<const uint8_t*>(Text.data()), Text.size(), Errors);
}

// FILE is overwritten by each boot, so it ends with the last one's contents. The numbered copy is
// also made when this boot requested a reset, because in boot 1 that may be the only sign that
// another follows.
void WriteFlashImage(BootContext& Ctx, const Json& Boot, std::vector<std::string>& Errors) {
  sim::SpiFlashBlock* Flash = sim::FindSpiFlash(Ctx.P.TheBoard());
  const std::string& Path = Ctx.Options.FlashImageOut;
  if (Flash == nullptr || Path.empty()) return;
  std::vector<uint8_t> Image = Flash->Part->Image();
  WriteFile(Path, Image.data(), Image.size(), Errors);
  WriteFlashLayout(Path + ".layout", Boot, Errors);
  // When several boots run, each one's image is kept as well: FILE.boot1, FILE.boot2, ...
  if (Ctx.Index > 1 || Ctx.P.ResetRequested() || Ctx.Options.Boots > 1)
    WriteFile(Path + ".boot" + std::to_string(Ctx.Index), Image.data(), Image.size(), Errors);
}

}  // namespace

std::string RuntimeAmlFileName(const std::string& Table, int BootIndex) {
  return "boot" + std::to_string(BootIndex) + "-runtime-SSDT-" + Table + ".aml";
}

// Several SSDTs can exist in one boot, so their OEM table ID joins the name, as in
// "boot1-SSDT-CpuSsdt.aml"; other tables are named by signature alone.
std::string AmlFileName(const sim::AcpiTable& T, int BootIndex) {
  return "boot" + std::to_string(BootIndex) + "-" + T.Signature() +
         (T.Signature() == "SSDT" ? "-" + T.OemTableId() : "") + ".aml";
}

// A directory the run may write into: one that exists, or whose parent does
// (only the last level is made, so a mistyped path makes no tree of its own).
static bool CheckOutputDirectory(const std::string& Dir, std::string& Error) {
  std::error_code Ec;
  fs::path Path(Dir);
  if (fs::exists(Path, Ec)) {
    if (!fs::is_directory(Path, Ec)) {
      Error = Dir + ": " + std::strerror(ENOTDIR);
      return false;
    }
    if (access(Path.c_str(), W_OK) != 0) {
      Error = Dir + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // A bare name such as "out" has an empty parent path, which stands for the current directory.
  fs::path Parent = Path.parent_path().empty() ? fs::path(".") : Path.parent_path();
  if (!fs::exists(Parent, Ec) || !fs::is_directory(Parent, Ec)) {
    // A parent that exists but is no directory gives ENOTDIR, and a missing one gives ENOENT.
    Error = Dir + ": " + std::strerror(fs::exists(Parent, Ec) ? ENOTDIR : ENOENT);
    return false;
  }
  if (access(Parent.c_str(), W_OK) != 0) {
    Error = Dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Stops at the first problem, with the flash path tested before the ACPI directory.
bool PrepareRunFiles(const RunOptions& Options, std::string& Error) {
  if (!Options.FlashImageOut.empty()) {
    fs::path Path(Options.FlashImageOut);
    fs::path Dir = Path.parent_path().empty() ? fs::path(".") : Path.parent_path();
    std::error_code Ec;
    if (fs::is_directory(Path, Ec)) {
      Error = Path.string() + ": is a directory";
      return false;
    }
    // The directory must be writable even if FILE exists, because the layout and the numbered
    // images are created beside it. A missing directory fails here too.
    if (access(Dir.c_str(), W_OK) != 0) {
      Error = Path.string() + ": " + std::strerror(errno);
      return false;
    }
    // An existing file can be read-only inside a writable directory, so it needs its own test.
    if (fs::exists(Path, Ec) && access(Path.c_str(), W_OK) != 0) {
      Error = Path.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!Options.AcpiOutputDir.empty() && !CheckOutputDirectory(Options.AcpiOutputDir, Error)) return false;
  return true;
}

void WriteBootFiles(BootContext& Ctx, const Json& Boot, std::vector<std::string>& Errors) {
  WriteAcpiTables(Ctx, Boot, Errors);
  WriteFlashImage(Ctx, Boot, Errors);
}

}  // namespace fwsim
