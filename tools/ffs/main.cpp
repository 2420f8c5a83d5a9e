// ffstool: packages build outputs as a firmware file system (FFS) file, ready
// to go into a firmware volume.
//
//   ffstool -o OUT --guid {GUID} [--type freeform|driver|raw|application|0xNN]
//           [--checksum] [--erase-polarity 0|1] SECTION...
//     SECTION: --raw FILE | --pe32 FILE | --depex FILE | --ui NAME | --section TYPE FILE
//              | --depex-protocol {GUID} (repeatable: after all of them) | --depex-true
//     --data FILE: file data without sections (a raw file)
//   ffstool --dump FILE
//   ffstool -o OUT --data-only SECTION: the data of one section alone (a bare
//     dependency expression or user-interface name, as a module description lists them)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "sim/profile/guid_text.h"
#include "tools/ffs/ffstool.h"

namespace {

using namespace ffstool;

// Collects the command line into one FileSpec and writes the built file, the bare data of one
// section, or a dump to standard output. The argument loop only gathers values and flags;
// combinations are checked after it, and the dependency expression is built there too, because its
// protocols may be spread over several options. Exit code 2 means bad arguments or an unreadable
// input, 1 an output that could not be written or a malformed file in a dump. Problems with
// arguments are returned through Usage, whose result is the exit code.
int Usage(const std::string& Problem) {
  std::cerr << "ffstool: " << Problem << "\n"
            << "usage: ffstool -o OUT --guid {GUID} [--type freeform|driver|raw|application|0xNN] [--checksum]\n"
            << "               [--erase-polarity 0|1] (--raw FILE | --pe32 FILE | --depex FILE | --ui NAME |\n"
            << "               --section TYPE FILE | --depex-protocol {GUID} | --depex-true | --data FILE)...\n"
            << "       ffstool -o OUT --data-only (--depex-protocol {GUID}... | --depex-true | --ui NAME)\n"
            << "       ffstool --dump FILE\n";
  return 2;
}

// Returns false when the file cannot be opened and then leaves Out as it was. Otherwise the old
// contents are replaced, so a repeated --data keeps the last file; an empty file succeeds with an
// empty vector.
bool ReadAll(const std::string& Path, std::vector<uint8_t>* Out) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  // By the chunk: a character at a time takes seconds for the largest contents.
  Out->clear();
  // sgetn returns the number of bytes it got, less than a full chunk near the end and 0 after it,
  // which ends the loop.
  char Chunk[1 << 16];
  while (std::streamsize Got = In.rdbuf()->sgetn(Chunk, sizeof Chunk)) Out->insert(Out->end(), Chunk, Chunk + Got);
  return true;
}

int WriteAll(const std::string& Output, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Output, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) {
    std::cerr << "ffstool: cannot write " << Output << "\n";
    return 1;
  }
  return 0;
}

// Base 0 lets the prefix choose the radix: "0x13", "19" and "023" all give 19. Empty text needs
// its own test, because strtoul then leaves End on the terminator just as after a full match.
bool ParseByte(const std::string& Text, uint8_t* Out) {
  char* End = nullptr;
  unsigned long Value = std::strtoul(Text.c_str(), &End, 0);
  if (Text.empty() || *End != '\0' || Value > 0xFF) return false;
  *Out = static_cast<uint8_t>(Value);
  return true;
}

// Names are tried first and are case-sensitive; other text must be a number that fits a byte.
bool ParseFileType(const std::string& Text, uint8_t* Out) {
  static const struct {
    const char* Name;
    uint8_t Type;
  } Types[] = {{"raw", EFI_FV_FILETYPE_RAW},
               {"freeform", EFI_FV_FILETYPE_FREEFORM},
               {"driver", EFI_FV_FILETYPE_DRIVER},
               {"application", EFI_FV_FILETYPE_APPLICATION}};
  for (const auto& T : Types)
    if (Text == T.Name) {
      *Out = T.Type;
      return true;
    }
  return ParseByte(Text, Out);
}

}  // namespace

int main(int Argc, char** Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  // Dumping is recognized only as the sole option with one path; among other options --dump is
  // rejected as unknown.
  if (Args.size() == 2 && Args[0] == "--dump") {
    std::vector<uint8_t> File;
    if (!ReadAll(Args[1], &File)) return Usage("cannot read " + Args[1]);
    std::string Text;
    bool Ok = DescribeFile(File, &Text);
    // Printed before the verdict, so a malformed file still shows the part that could be decoded.
    std::cout << Text;
    if (!Ok) std::cerr << "ffstool: " << Args[1] << " is not a well-formed FFS file\n";
    return Ok ? 0 : 1;
  }

  FileSpec Spec;
  std::string Output;
  bool HaveGuid = false;
  std::vector<EFI_GUID> DepexProtocols;
  bool DepexAlways = false;
  bool DataOnly = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    auto Next = [&](std::string* Value) {
      if (I + 1 >= Args.size()) return false;
      *Value = Args[++I];
      return true;
    };
    std::string V;
    if (A == "-o") {
      if (!Next(&Output)) return Usage("-o needs a path");
    } else if (A == "--guid") {
      if (!Next(&V) || !sim::ParseGuid(V, Spec.Name)) return Usage("--guid needs a GUID");
      HaveGuid = true;
    } else if (A == "--type") {
      if (!Next(&V) || !ParseFileType(V, &Spec.Type)) return Usage("bad --type");
    } else if (A == "--data-only") {
      DataOnly = true;
    } else if (A == "--checksum") {
      Spec.Checksummed = true;
    } else if (A == "--erase-polarity") {
      if (!Next(&V) || (V != "0" && V != "1")) return Usage("--erase-polarity takes 0 or 1");
      Spec.ErasePolarity = V == "1";
    } else if (A == "--raw" || A == "--pe32" || A == "--depex" || A == "--section") {
      Section S{};
      // For --section the type set here is only provisional; the next line overwrites it with the
      // parsed one.
      S.Type = A == "--raw" ? EFI_SECTION_RAW : A == "--pe32" ? EFI_SECTION_PE32 : EFI_SECTION_DXE_DEPEX;
      // --section calls Next twice, first for the type and below for the file, so the two must
      // stay in this order.
      if (A == "--section" && (!Next(&V) || !ParseByte(V, &S.Type))) return Usage("--section needs a type");
      if (!Next(&V)) return Usage(A + " needs a file");
      if (!ReadAll(V, &S.Data)) return Usage("cannot read " + V);
      Spec.Sections.push_back(std::move(S));
    } else if (A == "--data") {
      if (!Next(&V) || !ReadAll(V, &Spec.RawData)) return Usage("--data needs a readable file");
    } else if (A == "--depex-protocol") {
      EFI_GUID G{};
      if (!Next(&V) || !sim::ParseGuid(V, G)) return Usage("--depex-protocol needs a GUID");
      DepexProtocols.push_back(G);
    } else if (A == "--depex-true") {
      DepexAlways = true;
    } else if (A == "--ui") {
      if (!Next(&V)) return Usage("--ui needs a name");
      Spec.Sections.push_back(Section{EFI_SECTION_USER_INTERFACE, Ucs2(V)});
    } else {
      return Usage("unknown argument " + A);
    }
  }
  // Tested after the loop, since the two options can come in either order.
  if (DepexAlways && !DepexProtocols.empty()) return Usage("--depex-true and --depex-protocol exclude each other");
  if (DataOnly) {
    bool Depex = DepexAlways || !DepexProtocols.empty();
    // Depex equals "sections were given" when both or neither are present, and both cases are
    // refused. One --ui alone gives false against true and passes.
    if (Output.empty() || Depex == !Spec.Sections.empty() || Spec.Sections.size() > 1 || !Spec.RawData.empty())
      return Usage("--data-only takes -o and one section");
    if (Depex)
      Spec.Sections.push_back(
          Section{EFI_SECTION_DXE_DEPEX, DepexAlways ? DepexTrue() : DepexAllProtocols(DepexProtocols)});
    // Only the section's contents are written, without section or file header, which is why no
    // GUID is required on this path.
    return WriteAll(Output, Spec.Sections[0].Data);
  }
  if (Output.empty() || !HaveGuid) return Usage("-o and --guid are required");
  // The dependency expression leads the file's sections, as a core expects it.
  if (DepexAlways || !DepexProtocols.empty())
    Spec.Sections.insert(Spec.Sections.begin(),
                         Section{EFI_SECTION_DXE_DEPEX, DepexAlways ? DepexTrue() : DepexAllProtocols(DepexProtocols)});
  // An empty file given with --data counts as no data.
  if (Spec.Sections.empty() && Spec.RawData.empty()) return Usage("no sections or data given");

  return WriteAll(Output, BuildFile(Spec));
}
