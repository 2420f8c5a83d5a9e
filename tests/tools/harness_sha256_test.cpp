// The harness's SHA-256 against coreutils' sha256sum, which the guest's
// busybox agrees with: every length around the one- and two-block padding
// boundaries, and the published short vectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/uefi_harness/sha256.h"

namespace {

// Checks Sha256 through Digest, which returns lowercase hex so that a result compares directly
// with printed text. The fixed vectors need only the function itself. The length sweep hashes its
// inputs in memory while writing the same bytes to files, then runs sha256sum once over them all.
// The two lists are paired by position, so an index is also the input's length.
std::string Hex(const uint8_t Digest[32]) {
  std::string S;
  char B[3];
  for (int I = 0; I < 32; ++I) std::snprintf(B, sizeof B, "%02x", Digest[I]), S += B;
  return S;
}

std::string Digest(const std::vector<uint8_t>& Data) {
  uint8_t D[32];
  Sha256(Data.data(), Data.size(), D);
  return Hex(D);
}

// sha256sum's digests of the files, in order.
std::vector<std::string> Sha256Sum(const std::vector<std::filesystem::path>& Files) {
  std::string Command = "sha256sum";
  for (const auto& F : Files) Command += " " + F.string();
  std::vector<std::string> Out;
  // If the command cannot be started the list stays empty, and the caller's size check stops the
  // test before it indexes.
  if (FILE* P = ::popen(Command.c_str(), "r")) {
    char Buffer[512];
    while (std::fgets(Buffer, sizeof Buffer, P)) Out.push_back(std::string(Buffer).substr(0, 64));
    ::pclose(P);
  }
  return Out;
}

TEST(HarnessSha256, PublishedVectors) {
  auto Of = [](const std::string& S) { return Digest(std::vector<uint8_t>(S.begin(), S.end())); };
  EXPECT_EQ(Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This one is 56 bytes: with the 0x80 byte and the 8-byte length it comes to 65, so the padding
  // spills into a second block.
  EXPECT_EQ(Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HarnessSha256, EqualsSha256SumAroundTheBlockBoundaries) {
  auto Dir = std::filesystem::temp_directory_path() / ("harness-sha256-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  std::vector<uint8_t> Data;
  std::vector<std::filesystem::path> Files;
  std::vector<std::string> Ours;
  for (size_t Size = 0; Size <= 200; ++Size) {
    Files.push_back(Dir / std::to_string(Size));
    std::ofstream(Files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Size));
    Ours.push_back(Digest(Data));
    // Growing Data after hashing gives pass Size exactly Size bytes. They start 7, 158, 53, the
    // third being 2 * 151 + 7 = 309 cut to a byte.
    Data.push_back(uint8_t(Size * 151 + 7));
  }
  std::vector<std::string> Theirs = Sha256Sum(Files);
  ASSERT_EQ(Theirs.size(), Ours.size());
  for (size_t Size = 0; Size < Ours.size(); ++Size) EXPECT_EQ(Ours[Size], Theirs[Size]) << "length " << Size;
  std::filesystem::remove_all(Dir);
}

}  // namespace
