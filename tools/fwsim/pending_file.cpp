/*
 * Writes a file through a temporary sibling and renames it over the target at the end. The calls
 * go Open, Write as often as needed, then Commit; Fd and Temporary record what Discard or the
 * destructor still has to close or unlink.
 */
#include "tools/fwsim/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fwsim {

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  if (Fd >= 0) close(Fd);
  Fd = -1;
  if (!Temporary.empty()) unlink(Temporary.c_str());
  Temporary.clear();
}

bool PendingFile::Open(const std::string& PathIn, std::string& Error) {
  namespace fs = std::filesystem;
  Discard();
  Target = PathIn;
  fs::path P(PathIn);
  if (P.filename().empty()) {
    Error = PathIn + ": not a file name";
    return false;
  }
  std::error_code Ec;
  if (fs::is_directory(P, Ec)) {
    Error = PathIn + ": is a directory";
    return false;
  }
  fs::path Dir = P.parent_path().empty() ? fs::path(".") : P.parent_path();
  // Staying in the target's directory keeps the rename within one file system. "out/a.ffs" gives
  // "out/.a.ffs.XXXXXX", whose X's mkstemp fills in.
  std::string Pattern = (Dir / ("." + P.filename().string() + ".XXXXXX")).string();
  std::vector<char> Name(Pattern.begin(), Pattern.end());
  Name.push_back('\0');
  Fd = mkstemp(Name.data());
  if (Fd < 0) {
    Error = PathIn + ": " + std::strerror(errno);
    return false;
  }
  Temporary = Name.data();
  // mkstemp makes the file private to its owner, and umask can be read only by setting it. A mask
  // of 022 yields mode 0644.
  mode_t Mask = umask(0);
  umask(Mask);
  fchmod(Fd, 0666 & ~Mask);
  return true;
}

bool PendingFile::Write(const std::string& Bytes, std::string& Error) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    ssize_t N = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      Error = Target + ": " + std::strerror(N < 0 ? errno : EIO);
      return false;
    }
    Done += size_t(N);
  }
  return true;
}

bool PendingFile::Commit(std::string& Error) {
  if (Fd < 0) {
    Error = Target + ": not open";
    return false;
  }
  int Closed = close(Fd);
  // Cleared at once so Discard cannot close the descriptor twice; if the rename fails, Temporary
  // stays set and the file is still unlinked.
  Fd = -1;
  if (Closed != 0 || std::rename(Temporary.c_str(), Target.c_str()) != 0) {
    Error = Target + ": " + std::strerror(errno);
    return false;
  }
  Temporary.clear();
  return true;
}

}  // namespace fwsim
