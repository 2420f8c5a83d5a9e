/*
 * Turns a report into an HTML page with its table files beside it, in two steps around the boot.
 * Prepare opens the page and settles the directory where the boot leaves its tables; Finish copies
 * the tables named in the report, renders the page and commits. Finish relies on the paths Prepare
 * stored, so Prepare must have succeeded first.
 */
#include "tools/fwsim/html_page.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/fwsim/html_report.h"

namespace fwsim {

namespace fs = std::filesystem;

HtmlPage::~HtmlPage() {
  // Staging is set only for a directory Prepare created, so a caller's own directory is left
  // alone. The error_code overload reports failure without throwing from the destructor.
  if (!Staging.empty()) {
    std::error_code Ec;
    fs::remove_all(Staging, Ec);
  }
}

bool HtmlPage::Prepare(const std::string& Path, std::string& AcpiDir, std::string& Error) {
  PagePath = Path;
  if (!Page.Open(Path, Error)) return false;
  if (AcpiDir.empty()) {
    fs::path Dir = fs::path(Path).parent_path().empty() ? fs::path(".") : fs::path(Path).parent_path();
    std::string Pattern = (Dir / ("." + fs::path(Path).filename().string() + ".aml.XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> Name(Pattern.begin(), Pattern.end());
    Name.push_back('\0');
    if (mkdtemp(Name.data()) == nullptr) {
      Error = Path + ": " + std::strerror(errno);
      return false;
    }
    Staging = AcpiDir = Name.data();
  }
  AmlSource = AcpiDir;
  return true;
}

bool HtmlPage::Finish(const Json& Report, std::string& Error) {
  fs::path Page(PagePath);
  std::string Prefix = Page.stem().string() + "-";
  fs::path Dir = Page.parent_path();
  std::vector<std::unique_ptr<PendingFile>> Tables;
  for (const Json& Boot : Report["boots"]) {
    if (!Boot.contains("acpi_tables")) continue;
    for (const Json& T : Boot["acpi_tables"]) {
      if (!T.contains("aml_file") || !T["aml_file"].is_string()) continue;
      std::string Name = T["aml_file"].get<std::string>();
      std::ifstream In(fs::path(AmlSource) / Name, std::ios::binary);
      std::stringstream Bytes;
      Bytes << In.rdbuf();
      if (!In) {
        Error = (fs::path(AmlSource) / Name).string() + ": the table file was not written";
        return false;
      }
      Tables.push_back(std::make_unique<PendingFile>());
      if (!Tables.back()->Open((Dir / (Prefix + Name)).string(), Error) || !Tables.back()->Write(Bytes.str(), Error))
        return false;
    }
  }
  if (!this->Page.Write(RenderHtmlReport(Report, Prefix), Error)) return false;
  // Commits start only after everything is written, and the page goes last, so a failed table
  // commit leaves no new page linking to it.
  for (auto& T : Tables)
    if (!T->Commit(Error)) return false;
  return this->Page.Commit(Error);
}

}  // namespace fwsim
