// A file written under a temporary name in its own directory and renamed into
// place only when complete, so a failed run leaves nothing half-written.
#pragma once

#include <string>

namespace fwsim {

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();  // removes the temporary file unless committed

  // Creates the temporary file next to Path; false (with Error) when the
  // directory does not exist or cannot be written.
  bool Open(const std::string& Path, std::string& Error);
  bool Write(const std::string& Bytes, std::string& Error);
  // Flushes and renames the temporary file to Path.
  bool Commit(std::string& Error);
  void Discard();

  const std::string& Path() const { return Target; }

 private:
  std::string Target, Temporary;
  int Fd = -1;
};

}  // namespace fwsim
