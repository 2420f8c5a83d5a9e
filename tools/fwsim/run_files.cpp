#include "tools/fwsim/run_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sim/board/spi_flash.h"

namespace fwsim {

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& Path, const uint8_t* Bytes, size_t Size, std::vector<std::string>& Errors) {
  errno = 0;
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char*>(Bytes), std::streamsize(Size));
  Out.close();
  if (!Out) Errors.push_back(Path.string() + ": " + std::strerror(errno ? errno : EIO));
}

void WriteAcpiTables(BootContext& Ctx, std::vector<std::string>& Errors) {
  const sim::AcpiTables* A = Ctx.P.Find<sim::AcpiTables>();
  if (A == nullptr || Ctx.Options.AcpiOutputDir.empty()) return;
  std::error_code Ec;
  fs::create_directory(Ctx.Options.AcpiOutputDir, Ec);
  for (const sim::AcpiTable& T : A->Tables())
    if (!T.Replaced)
      WriteFile(fs::path(Ctx.Options.AcpiOutputDir) / AmlFileName(T, Ctx.Index), T.Bytes.data(), T.Bytes.size(),
                Errors);
}

void WriteFlashImage(BootContext& Ctx, std::vector<std::string>& Errors) {
  sim::SpiFlashBlock* Flash = sim::FindSpiFlash(Ctx.P.TheBoard());
  const std::string& Path = Ctx.Options.FlashImageOut;
  if (Flash == nullptr || Path.empty()) return;
  std::vector<uint8_t> Image = Flash->Part->Image();
  WriteFile(Path, Image.data(), Image.size(), Errors);
  // When several boots run, each one's image is kept as well: FILE.boot1, FILE.boot2, ...
  if (Ctx.Index > 1 || Ctx.P.ResetRequested() || Ctx.Options.Boots > 1)
    WriteFile(Path + ".boot" + std::to_string(Ctx.Index), Image.data(), Image.size(), Errors);
}

}  // namespace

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
  fs::path Parent = Path.parent_path().empty() ? fs::path(".") : Path.parent_path();
  if (!fs::exists(Parent, Ec) || !fs::is_directory(Parent, Ec)) {
    Error = Dir + ": " + std::strerror(fs::exists(Parent, Ec) ? ENOTDIR : ENOENT);
    return false;
  }
  if (access(Parent.c_str(), W_OK) != 0) {
    Error = Dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool PrepareRunFiles(const RunOptions& Options, std::string& Error) {
  if (!Options.FlashImageOut.empty()) {
    fs::path Path(Options.FlashImageOut);
    fs::path Dir = Path.parent_path().empty() ? fs::path(".") : Path.parent_path();
    std::error_code Ec;
    if (fs::is_directory(Path, Ec)) {
      Error = Path.string() + ": is a directory";
      return false;
    }
    if (access(Dir.c_str(), W_OK) != 0) {
      Error = Path.string() + ": " + std::strerror(errno);
      return false;
    }
    if (fs::exists(Path, Ec) && access(Path.c_str(), W_OK) != 0) {
      Error = Path.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!Options.AcpiOutputDir.empty() && !CheckOutputDirectory(Options.AcpiOutputDir, Error)) return false;
  return true;
}

void WriteBootFiles(BootContext& Ctx, std::vector<std::string>& Errors) {
  WriteAcpiTables(Ctx, Errors);
  WriteFlashImage(Ctx, Errors);
}

}  // namespace fwsim
