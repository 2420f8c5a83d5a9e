// fwsim --html FILE: the page and, next to it, the .aml file of every ACPI
// table it links to (named "<page stem>-boot<N>-<table>.aml"). Everything is
// written under temporary names and renamed into place only when complete.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/fwsim/pending_file.h"
#include "tools/fwsim/report.h"

namespace fwsim {

class HtmlPage {
 public:
  HtmlPage() = default;
  HtmlPage(const HtmlPage&) = delete;
  HtmlPage& operator=(const HtmlPage&) = delete;
  ~HtmlPage();  // removes the staging directory and anything not committed

  // Claims the page's place before the boot. When AcpiDir is empty (no
  // --acpi-out) it is pointed at a staging directory next to the page, where
  // the boot writes the tables.
  bool Prepare(const std::string& Path, std::string& AcpiDir, std::string& Error);
  // Writes the page for Report and the table files it links to.
  bool Finish(const Json& Report, std::string& Error);

 private:
  std::string PagePath, AmlSource, Staging;
  PendingFile Page;
};

}  // namespace fwsim
