// Finding the DXE volume in a firmware image and putting files into it: the
// image's volumes are walked, and inside them the files' LZMA sections and
// volume-image sections, until a volume holds the DXE core. That volume is laid
// out again with the files, and every container on the way back out is made
// again around it: the volume-image section, the LZMA section (recompressed),
// the file (size and checksums), the outer volume.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>

#include "tools/fwimage/fwimage.h"

namespace fwimage {

namespace {

using ffstool::GuidText;
using ffstool::SectionSpan;
using ffstool::Volume;
using ffstool::VolumeFile;
using Ranges = std::vector<std::pair<size_t, size_t>>;

// Volumes in sections in files in volumes: deeper than this is no firmware image.
constexpr int MaxDepth = 8;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// A deleted or invalid core still appears in the file list, so only a live one marks the volume.
bool HoldsDxeCore(const Volume& V) {
  for (const VolumeFile& F : V.Files)
    if (F.Live() && F.Type == EFI_FV_FILETYPE_DXE_CORE) return true;
  return false;
}

// Raw and pad files are left out because their contents need not be sections, and parsing them as
// such could fail the whole walk.
bool HasSections(const VolumeFile& F) { return F.Live() && !F.Pad() && F.Type != EFI_FV_FILETYPE_RAW; }

// Parses the finished volume afresh, because a new layout moves the end of the used space.
uint64_t FreeSpace(const Bytes& VolumeBytes) {
  Volume V = ffstool::ParseVolume(VolumeBytes.data(), VolumeBytes.size());
  return V.Length - V.UsedEnd;
}

// InVolume and InSections call each other on the way in until a volume holds the DXE core;
// EditDxeVolume changes it, and each caller rebuilds its own container as the calls return.
// Results and flags gather in the object along the way, so one Editor serves one edit. It keeps a
// reference to the new files, which must outlive it.
class Editor {
 public:
  explicit Editor(const std::vector<NewFile>& Files) : Files(Files) {}

  // The volume at Data, with the DXE volume somewhere inside it edited, into
  // Out; Placed gets where the new files lie in Out while no compressed
  // section lies between. False when it holds no DXE volume.
  bool InVolume(const uint8_t* Data, size_t Size, Bytes* Out, Ranges* Placed, int Depth, const std::string& Where) {
    Volume V;
    try {
      V = ffstool::ParseVolume(Data, Size);
    } catch (const FormatError& E) {
      throw FormatError(Where + ": " + E.what());
    }
    // Tested before the depth limit, so a DXE volume found right at the limit is still edited.
    // Depth grows with each container: for a volume in an LZMA section of a top-level file, the
    // outer volume is 0, the file's sections 1, the unpacked sections 2 and the inner volume 3.
    if (HoldsDxeCore(V)) {
      EditDxeVolume(Data, V, Out, Placed, Where);
      return true;
    }
    if (Depth >= MaxDepth) return false;
    // The first file that leads to a DXE volume is the only one rebuilt; the search ends there.
    for (size_t I = 0; I < V.Files.size(); ++I) {
      const VolumeFile& F = V.Files[I];
      if (!HasSections(F)) continue;
      Bytes NewData;
      Ranges Inner;
      std::string Here = Where + ", file " + GuidText(F.Name);
      if (!InSections(Data + F.Offset + F.HeaderSize, F.Size - F.HeaderSize, &NewData, &Inner, Depth + 1, Here))
        continue;
      std::vector<ffstool::Placement> At;
      try {
        Bytes File = ffstool::RebuildFile(Data + F.Offset, NewData, V.LargeFiles());
        *Out = ffstool::LayOutVolume(Data, V, {{I, std::move(File)}}, {}, &At);
      } catch (const FormatError& E) {
        throw FormatError(Where + ": " + E.what());
      }
      // The data start is counted back from the file's end, since rebuilding may have changed the
      // header's size. A file at 0x1000 of 0x5018 bytes with 0x5000 of data has its data at
      // 0x1018.
      size_t DataStart = At[0].Offset + (At[0].Size - NewData.size());
      Placed->clear();
      for (const auto& [From, To] : Inner) Placed->push_back({From + DataStart, To + DataStart});
      // Calls return from the inside out, so the first volume to get here after a section was
      // compressed is the one holding that section's file. The flag keeps volumes further out from
      // overwriting its figure.
      if (Result.Compressed && !HaveOuterFree) {
        Result.OuterFreeAfter = FreeSpace(*Out);
        HaveOuterFree = true;
      }
      return true;
    }
    return false;
  }

  // Data is either a file's contents or an unpacked LZMA section, as both are a run of sections.
  // Volume images and LZMA sections are entered, and other types are passed over. On success Out
  // is the whole run with one section replaced, and Placed is relative to Out.
  bool InSections(const uint8_t* Data, size_t Size, Bytes* Out, Ranges* Placed, int Depth, const std::string& Where) {
    std::vector<SectionSpan> Sections;
    try {
      Sections = ffstool::ParseSections(Data, Size);
    } catch (const FormatError& E) {
      throw FormatError(Where + ": " + E.what());
    }
    for (size_t I = 0; I < Sections.size(); ++I) {
      const SectionSpan& S = Sections[I];
      const uint8_t* Start = Data + S.Offset;
      if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
        const uint8_t* Body = Start + S.HeaderSize;
        // A body that is no readable volume is skipped here, where InVolume would raise an error.
        if (!ffstool::LooksLikeVolume(Body, S.Size - S.HeaderSize)) continue;
        Bytes NewVolume;
        Ranges Inner;
        if (!InVolume(Body, S.Size - S.HeaderSize, &NewVolume, &Inner, Depth + 1, Where + ", volume image section"))
          continue;
        // The volume keeps its length, so the section keeps its size and place.
        Bytes Section(Start, Start + S.Size);
        std::copy(NewVolume.begin(), NewVolume.end(), Section.begin() + S.HeaderSize);
        *Out = ffstool::ReplaceSection(Data, Sections, I, Section);
        Placed->clear();
        for (const auto& [From, To] : Inner)
          Placed->push_back({From + S.Offset + S.HeaderSize, To + S.Offset + S.HeaderSize});
        return true;
      }
      if (S.Type != EFI_SECTION_GUID_DEFINED) continue;
      std::string Here = Where + ", LZMA section";
      ffstool::GuidedSection G;
      Bytes Decoded;
      try {
        G = ffstool::ReadGuidedSection(Start, S);
        if (!GuidEquals(G.Guid, LZMA_CUSTOM_DECOMPRESS_GUID)) continue;
        // The rebuilt section gets only the standard fields before its data, so additional header
        // bytes would be lost; such a section is refused instead.
        if (G.DataOffset != S.HeaderSize + sizeof(EFI_GUID_DEFINED_SECTION_FIELDS))
          throw FormatError("an LZMA section with header bytes of its own");
        Decoded = LzmaDecode(Start + G.DataOffset, S.Size - G.DataOffset);
      } catch (const FormatError& E) {
        throw FormatError(Here + ": " + E.what());
      }
      Bytes NewDecoded;
      Ranges Inner;
      if (!InSections(Decoded.data(), Decoded.size(), &NewDecoded, &Inner, Depth + 1, Here)) continue;
      Bytes Section =
          ffstool::BuildSection(ffstool::GuidDefinedSection(G.Guid, G.Attributes, Recompress(NewDecoded, Inner)));
      // The innermost LZMA section around the DXE volume gets here first, so the sizes reported
      // are its own and not those of a section wrapped around it.
      if (!Result.Compressed) {
        Result.Compressed = true;
        Result.SectionBefore = S.Size;
        Result.SectionAfter = Section.size();
      }
      *Out = ffstool::ReplaceSection(Data, Sections, I, Section);
      Placed->clear();  // past a compressed section a file's bytes have no place of their own
      return true;
    }
    return false;
  }

  // EditImage reads Where from this to tell whether the DXE volume was reached, and finally moves
  // the whole result out.
  ImageEdit Result;

 private:
  // Sorts the new files into replacements and additions by name, lays the volume out once with all
  // of them, and records where each one landed.
  void EditDxeVolume(const uint8_t* Data, const Volume& V, Bytes* Out, Ranges* Placed, const std::string& Where) {
    Result.Where = Where;
    std::vector<ffstool::Replacement> Replacements;
    std::vector<const NewFile*> Added, Replacing;
    std::vector<Bytes> Additions;
    for (const NewFile& N : Files) {
      std::vector<size_t> Same;
      // Only live files count, so a deleted file of the same name neither gets replaced nor makes
      // the name ambiguous.
      for (size_t I = 0; I < V.Files.size(); ++I)
        if (V.Files[I].Live() && GuidEquals(V.Files[I].Name, N.Name)) Same.push_back(I);
      if (Same.size() > 1)
        throw FormatError(Where + ": the DXE volume holds " + GuidText(N.Name) + " " + std::to_string(Same.size()) +
                          " times, so it is not clear which to replace");
      if (Same.size() == 1)
        Replacements.push_back({Same[0], N.File});
      else
        Additions.push_back(N.File), Added.push_back(&N);
    }
    // The layout places replacements in volume order, then the additions.
    std::sort(Replacements.begin(), Replacements.end(),
              [](const ffstool::Replacement& A, const ffstool::Replacement& B) { return A.Index < B.Index; });
    // Built after the sort so that Replacing runs parallel to Replacements. If the caller gives A
    // for index 9 and B for index 4, the order becomes B, A, and the first placement is B's.
    // Distinct names, checked in EditImage, give each replacement exactly one entry.
    for (const ffstool::Replacement& R : Replacements)
      for (const NewFile& N : Files)
        if (GuidEquals(N.Name, V.Files[R.Index].Name)) Replacing.push_back(&N);

    std::vector<ffstool::Placement> At;
    try {
      *Out = ffstool::LayOutVolume(Data, V, Replacements, Additions, &At);
    } catch (const FormatError& E) {
      throw FormatError(Where + ", the DXE volume: " + E.what());
    }
    Placed->clear();
    // K runs on through both loops, because the placements list the replacements first and then
    // the additions.
    size_t K = 0;
    for (const NewFile* N : Replacing) Note(*N, true, At[K++], Placed);
    for (const NewFile* N : Added) Note(*N, false, At[K++], Placed);
    Result.DxeVolumeLength = V.Length;
    Result.DxeFreeBefore = V.Length - V.UsedEnd;
    Result.DxeFreeAfter = FreeSpace(*Out);
  }

  // Adds one entry to Result.Files and one to Placed, so the same index means the same file in
  // both; Recompress relies on that. A file of 0x800 bytes at 0x2000 behind 0x40 of padding covers
  // 0x1FC0 to 0x2800 and takes 0x840 bytes. That figure also stands as its flash cost unless a
  // compressed share replaces it.
  void Note(const NewFile& N, bool Replaced, const ffstool::Placement& P, Ranges* Placed) {
    uint64_t Taken = P.Size + P.Padding;
    Result.Files.push_back({N.Label, N.Name, Replaced, Taken, Taken});
    Placed->push_back({P.Offset - P.Padding, P.Offset + P.Size});
  }

  // The LZMA data for Decoded; on the first compressed section out from the
  // DXE volume, each new file's share of it is measured beside the encoding.
  Bytes Recompress(const Bytes& Decoded, const Ranges& Placed) {
    // Sections further out arrive with no ranges, and the shares are measured only once, so these
    // are just encoded.
    if (Measured || Placed.empty()) return LzmaEncode(Decoded);
    Measured = true;
    // Both runs only read Decoded, so they can go side by side. The task holds references to
    // locals; should the encoder throw, the future's destructor still waits for the task before
    // they go away.
    auto Costs = std::async(std::launch::async, [&] { return LzmaRangeCosts(Decoded, Placed); });
    Bytes Encoded = LzmaEncode(Decoded);
    std::vector<uint64_t> C = Costs.get();
    for (size_t I = 0; I < C.size() && I < Result.Files.size(); ++I) Result.Files[I].FlashBytes = C[I];
    return Encoded;
  }

  const std::vector<NewFile>& Files;
  bool Measured = false;
  bool HaveOuterFree = false;
};

// ---- Listing ----------------------------------------------------------------------------------
void DescribeVolume(const uint8_t* Data, size_t Size, const std::string& Indent, int Depth, std::string* Text);

// Errors pass straight through to DescribeImage, which adds the offset of the top-level volume.
void DescribeSections(const uint8_t* Data, size_t Size, const std::string& Indent, int Depth, std::string* Text) {
  std::vector<SectionSpan> Sections = ffstool::ParseSections(Data, Size);
  for (const SectionSpan& S : Sections) {
    const uint8_t* Start = Data + S.Offset;
    if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE && ffstool::LooksLikeVolume(Start + S.HeaderSize, S.Size - S.HeaderSize)) {
      *Text += Indent + "volume image section:\n";
      DescribeVolume(Start + S.HeaderSize, S.Size - S.HeaderSize, Indent + "  ", Depth + 1, Text);
    } else if (S.Type == EFI_SECTION_GUID_DEFINED) {
      ffstool::GuidedSection G = ffstool::ReadGuidedSection(Start, S);
      if (!GuidEquals(G.Guid, LZMA_CUSTOM_DECOMPRESS_GUID)) continue;
      // Unpacked before the depth test, so the unpacked size is listed even where the contents are
      // not.
      Bytes Decoded = LzmaDecode(Start + G.DataOffset, S.Size - G.DataOffset);
      *Text += Indent + "LZMA section: " + std::to_string(S.Size) + " bytes, " + std::to_string(Decoded.size()) +
               " unpacked\n";
      if (Depth < MaxDepth) DescribeSections(Decoded.data(), Decoded.size(), Indent + "  ", Depth + 1, Text);
    }
  }
}

void DescribeVolume(const uint8_t* Data, size_t Size, const std::string& Indent, int Depth, std::string* Text) {
  Volume V = ffstool::ParseVolume(Data, Size);
  unsigned Live = 0;
  // Each live file that is no pad file adds 1; files that are not live are still listed below, but
  // not counted.
  for (const VolumeFile& F : V.Files) Live += F.Live() && !F.Pad();
  *Text += Indent + "volume " + std::to_string(V.Length) + " bytes, erase polarity " +
           std::to_string(V.ErasePolarity) + ", " + std::to_string(Live) + " files, " +
           std::to_string(V.Length - V.UsedEnd) + " bytes free" + (HoldsDxeCore(V) ? " (DXE volume)" : "") + "\n";
  for (const VolumeFile& F : V.Files) {
    if (F.Pad()) continue;
    char Type[8];
    std::snprintf(Type, sizeof Type, "0x%02X", F.Type);
    std::string Name = ffstool::UserInterfaceName(Data + F.Offset, size_t(F.Size));
    *Text += Indent + "  file " + GuidText(F.Name) + " type " + Type + ", " + std::to_string(F.Size) + " bytes" +
             (Name.empty() ? "" : ", " + Name) + (F.Live() ? "" : ", not live") + "\n";
    if (HasSections(F) && Depth < MaxDepth)
      DescribeSections(Data + F.Offset + F.HeaderSize, size_t(F.Size - F.HeaderSize), Indent + "    ", Depth + 1,
                       Text);
  }
}

// Calls Visit(offset, length) for each volume at the image's top level.
template <typename Visit>
bool ForEachVolume(const Bytes& Image, Visit&& V) {
  bool Any = false;
  // The body advances the offset itself: by one alignment step where no volume starts, or by a
  // whole volume. Volumes stored uncompressed inside another are therefore not visited as
  // top-level ones.
  for (size_t Offset = 0; Offset + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= Image.size();) {
    if (!ffstool::LooksLikeVolume(Image.data() + Offset, Image.size() - Offset)) {
      Offset += FfsFileAlignment;
      continue;
    }
    Any = true;
    EFI_FIRMWARE_VOLUME_HEADER H;
    std::memcpy(&H, Image.data() + Offset, sizeof H);
    uint64_t Length = H.FvLength;
    // Visit returns false to stop the walk. Any is already set, so the result still tells that a
    // volume was seen.
    if (!V(Offset, size_t(Length))) break;
    // LooksLikeVolume has checked the length against the bytes left, so this lands at the image's
    // end at the latest.
    Offset += Length;
  }
  return Any;
}

}  // namespace

// Compares each pair once, naming the earlier file first. EditDxeVolume depends on this: two files
// of one name would otherwise both claim the same place.
void CheckDistinctNames(const std::vector<NewFile>& Files) {
  for (size_t I = 0; I < Files.size(); ++I)
    for (size_t J = 0; J < I; ++J)
      if (GuidEquals(Files[I].Name, Files[J].Name))
        throw FormatError("duplicate GUID " + GuidText(Files[I].Name) + ": " + Files[J].Source + " and " +
                          Files[I].Source);
}

ImageEdit EditImage(const Bytes& Image, const std::vector<NewFile>& Files) {
  CheckDistinctNames(Files);
  Editor E(Files);
  // Starts as a copy of the image, so everything outside the edited volume stays byte for byte.
  Bytes Out = Image;
  bool Found = false;
  // A volume that cannot be read does not stop the search; it is the answer
  // only when no other volume holds the DXE core.
  std::string FirstProblem;
  bool AnyVolume = ForEachVolume(Image, [&](size_t Offset, size_t Length) {
    Bytes NewVolume;
    // Ranges within a top-level volume have no further container to be passed to.
    Ranges Unused;
    try {
      if (!E.InVolume(Image.data() + Offset, Length, &NewVolume, &Unused, 0, "the volume at " + Hex(Offset)))
        return true;
    } catch (const FormatError& Problem) {
      // EditDxeVolume sets Where before doing anything that can throw, so an empty Where means the
      // error came from the search.
      if (!E.Result.Where.empty()) throw;  // the DXE volume was found: the change itself failed
      if (FirstProblem.empty()) FirstProblem = Problem.what();
      return true;
    }
    // The new volume has the old one's length, so it fits in place and nothing behind it moves.
    std::copy(NewVolume.begin(), NewVolume.end(), Out.begin() + Offset);
    Found = true;
    return false;
  });
  if (!AnyVolume) throw FormatError("no firmware volume in the image");
  if (!Found && !FirstProblem.empty()) throw FormatError(FirstProblem);
  if (!Found) throw FormatError("no volume holds the DXE core, neither at the top nor inside LZMA sections");
  E.Result.Image = std::move(Out);
  // The result is a member and not a local, so without the move the whole image would be copied.
  return std::move(E.Result);
}

std::string DescribeImage(const Bytes& Image) {
  std::string Text;
  // Unlike EditImage, the listing stops at the first volume it cannot read, and the error replaces
  // the text gathered so far.
  bool Any = ForEachVolume(Image, [&](size_t Offset, size_t Length) {
    Text += "at " + Hex(Offset) + ": ";
    try {
      DescribeVolume(Image.data() + Offset, Length, "", 0, &Text);
    } catch (const FormatError& E) {
      throw FormatError("the volume at " + Hex(Offset) + ": " + E.what());
    }
    return true;
  });
  if (!Any) throw FormatError("no firmware volume in the image");
  return Text;
}

}  // namespace fwimage
