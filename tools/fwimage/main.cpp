// fwimage: puts FFS files into a firmware image's DXE volume and writes a new
// image; the family of ffstool, which makes the files.
//
//   fwimage IMAGE -o OUT [--compress] FILE.ffs...
//     Each file replaces the file of the same GUID in the DXE volume, or is
//     added after its last file. --compress carries each file's contents (all
//     but its dependency expression and name) in an LZMA-compressed section.
//     Prints, per file, the bytes it takes in the volume and on flash.
//   fwimage --list IMAGE
//
// Exit status 0, or 2 with one message (and nothing written) for bad arguments,
// an unreadable FFS file or image, a duplicate GUID, or a volume without room.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/ffs/ffstool.h"
#include "tools/fwimage/fwimage.h"
#include "tools/fwsim/pending_file.h"

namespace {

using namespace fwimage;

int Fail(const std::string& Message) {
  std::cerr << "fwimage: " << Message << "\n";
  return 2;
}

int Usage(const std::string& Problem) {
  return Fail(Problem + " (usage: fwimage IMAGE -o OUT [--compress] FILE.ffs... | fwimage --list IMAGE)");
}

Bytes ReadImage(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw FormatError(Path + ": cannot be read");
  return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

std::string Report(const ImageEdit& E, bool Compressed) {
  std::string Text = "DXE volume: " + E.Where + " (" + std::to_string(E.DxeVolumeLength) + " bytes)\n";
  uint64_t Volume = 0, Flash = 0;
  for (const PlacedFile& F : E.Files) {
    std::string Guid = ffstool::GuidText(F.Name);
    Text += "file " + (F.Label == Guid ? Guid : F.Label + " " + Guid) + (F.Replaced ? " replaced" : " added") + ": " +
            std::to_string(F.VolumeBytes) + " bytes in the volume" + (Compressed ? " (compressed)" : "") + ", " +
            std::to_string(F.FlashBytes) + " on flash\n";
    Volume += F.VolumeBytes;
    Flash += F.FlashBytes;
  }
  Text += "total: " + std::to_string(E.Files.size()) + " files, " + std::to_string(Volume) + " bytes in the volume, " +
          std::to_string(Flash) + " on flash; " + std::to_string(E.DxeFreeAfter) + " bytes left in the DXE volume\n";
  if (E.Compressed)
    Text += "LZMA section: " + std::to_string(E.SectionBefore) + " -> " + std::to_string(E.SectionAfter) +
            " bytes; " + std::to_string(E.OuterFreeAfter) + " bytes left in the volume that holds it\n";
  return Text;
}

int Run(const std::vector<std::string>& Args) {
  if (Args.size() == 2 && Args[0] == "--list") {
    std::cout << DescribeImage(ReadImage(Args[1]));
    return 0;
  }
  std::string Input, Output;
  bool Compress = false;
  std::vector<std::string> Paths;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    if (A == "-o") {
      if (I + 1 >= Args.size()) return Usage("-o needs a path");
      Output = Args[++I];
    } else if (A == "--compress") {
      Compress = true;
    } else if (!A.empty() && A[0] == '-') {
      return Usage("unknown option " + A);
    } else if (Input.empty()) {
      Input = A;
    } else {
      Paths.push_back(A);
    }
  }
  if (Input.empty() || Output.empty()) return Usage("an image and -o are required");
  if (Paths.empty()) return Usage("no FFS files given");

  std::vector<NewFile> Files;
  for (const std::string& P : Paths) Files.push_back(ReadFfsFile(P));
  CheckDistinctNames(Files);
  if (Compress)
    for (NewFile& F : Files) F = CompressFile(F);
  Bytes Image = ReadImage(Input);

  // The output's directory is checked before the work, and the image appears only when complete.
  fwsim::PendingFile Out;
  std::string Error;
  if (!Out.Open(Output, Error)) return Fail(Error);
  ImageEdit E;
  try {
    E = EditImage(Image, Files);
  } catch (const FormatError& Problem) {
    return Fail(Input + ": " + Problem.what());
  }
  if (!Out.Write(std::string(E.Image.begin(), E.Image.end()), Error) || !Out.Commit(Error)) return Fail(Error);
  std::cout << Report(E, Compress);
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  try {
    return Run(std::vector<std::string>(Argv + 1, Argv + Argc));
  } catch (const FormatError& Problem) {
    return Fail(Problem.what());
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  }
}
