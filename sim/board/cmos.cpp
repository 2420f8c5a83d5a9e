#include "sim/board/cmos.h"

#include "sim/board/board.h"

namespace sim {

namespace {

constexpr uint16_t kIndexPort = 0x72;
constexpr uint16_t kDataPort = 0x73;
constexpr unsigned kBankSize = 128;
const char* const kBlob = "cmos-extended";
const char* const kIndexBlob = "cmos-extended-index";

}  // namespace

uint8_t* ExtendedCmos(Board& B) {
  auto& Blobs = B.Persistent().Blobs;
  auto It = Blobs.find(kBlob);
  return It == Blobs.end() ? nullptr : It->second.data();
}

void AttachExtendedCmos(Board& B) {
  const Profile& P = B.BoardProfile();
  auto& Blobs = B.Persistent().Blobs;
  if (!Blobs.count(kBlob)) {
    std::vector<uint8_t> Bank(kBankSize, 0);
    if (P.Data.contains("cmos")) {
      const Json& C = P.Data["cmos"];
      if (!C.is_object()) ThrowProfileError(P, "cmos", "expected an object of \"index\": value");
      for (auto It = C.begin(); It != C.end(); ++It) {
        std::string Path = "cmos." + It.key();
        uint64_t Index = ProfileKeyNumber(P, It.key(), Path);
        uint64_t Value = ProfileNumber(P, *It, Path);
        if (Index >= kBankSize) ThrowProfileError(P, Path, "the extended bank has indexes 0 to 0x7F");
        if (Value > 0xFF) ThrowProfileError(P, Path, "a CMOS byte is 0 to 0xFF");
        Bank[Index] = uint8_t(Value);
      }
    }
    Blobs[kBlob] = std::move(Bank);
  }
  Blobs[kIndexBlob].assign(1, 0);  // the index latch does not survive a reset
  B.AddIoDevice(kIndexPort, IoDevice{"extended CMOS index",
                                     [](Board& Bd, uint16_t, unsigned) -> uint32_t {
                                       return Bd.Persistent().Blobs[kIndexBlob][0];
                                     },
                                     [](Board& Bd, uint16_t, unsigned, uint32_t V) {
                                       Bd.Persistent().Blobs[kIndexBlob][0] = uint8_t(V & (kBankSize - 1));
                                     }});
  B.AddIoDevice(kDataPort, IoDevice{"extended CMOS data",
                                    [](Board& Bd, uint16_t, unsigned) -> uint32_t {
                                      auto& Blobs = Bd.Persistent().Blobs;
                                      return Blobs[kBlob][Blobs[kIndexBlob][0]];
                                    },
                                    [](Board& Bd, uint16_t, unsigned, uint32_t V) {
                                      auto& Blobs = Bd.Persistent().Blobs;
                                      Blobs[kBlob][Blobs[kIndexBlob][0]] = uint8_t(V);
                                    }});
}

}  // namespace sim
