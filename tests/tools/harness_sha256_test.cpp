// The harness's SHA-256 against coreutils' sha256sum, which the guest's
// busybox agrees with: every length around the one- and two-block padding
// boundaries, and the published short vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/uefi_harness/sha256.h"

namespace {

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

std::string Sha256Sum(const std::filesystem::path& File) {
  std::string Out;
  if (FILE* P = ::popen(("sha256sum " + File.string()).c_str(), "r")) {
    char Buffer[128];
    if (std::fgets(Buffer, sizeof Buffer, P)) Out = std::string(Buffer).substr(0, 64);
    ::pclose(P);
  }
  return Out;
}

TEST(HarnessSha256, PublishedVectors) {
  auto Of = [](const std::string& S) { return Digest(std::vector<uint8_t>(S.begin(), S.end())); };
  EXPECT_EQ(Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HarnessSha256, EqualsSha256SumAroundTheBlockBoundaries) {
  auto File = std::filesystem::temp_directory_path() / ("harness-sha256-" + std::to_string(::getpid()));
  std::vector<uint8_t> Data;
  for (size_t Size = 0; Size <= 200; ++Size) {
    SCOPED_TRACE("length " + std::to_string(Size));
    std::ofstream(File, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Size));
    EXPECT_EQ(Digest(Data), Sha256Sum(File));
    Data.push_back(uint8_t(Size * 151 + 7));
  }
  std::filesystem::remove(File);
}

}  // namespace
