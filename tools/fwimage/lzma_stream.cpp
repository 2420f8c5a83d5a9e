// LZMA in the form firmware volumes carry it (liblzma): a 13-byte header of
// properties and decoded size, then a stream without an end marker.
#include <lzma.h>

#include <algorithm>
#include <memory>

#include "tools/fwimage/fwimage.h"

namespace fwimage {

namespace {

constexpr size_t HeaderSize = 13;
// A section that claims more than this is taken for damaged rather than unpacked.
constexpr uint64_t MaxDecodedSize = 256ull << 20;
// The properties every firmware build uses: 3 literal context bits, no literal
// position bits, 2 position bits.
constexpr uint32_t LiteralContextBits = 3, LiteralPositionBits = 0, PositionBits = 2;

struct Stream {
  lzma_stream S = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&S); }
};

// The smallest power of two that holds the data, so the dictionary covers all
// of it without asking a decoder for more.
uint32_t DictionaryFor(uint64_t Size) {
  uint32_t Dict = 1u << 16;
  while (Dict < Size && Dict < (1u << 26)) Dict <<= 1;
  return Dict;
}

lzma_options_lzma EncoderOptions(uint64_t Size) {
  lzma_options_lzma O{};
  lzma_lzma_preset(&O, 9);
  O.dict_size = DictionaryFor(Size);
  O.lc = LiteralContextBits;
  O.lp = LiteralPositionBits;
  O.pb = PositionBits;
  return O;
}

// Runs the coder over its input with Action until it has taken all of it and,
// for a flush or finish, said so.
lzma_ret Run(lzma_stream& S, lzma_action Action, Bytes* Out) {
  uint8_t Scratch[1 << 16];
  for (;;) {
    S.next_out = Scratch;
    S.avail_out = sizeof Scratch;
    lzma_ret R = lzma_code(&S, Action);
    if (Out) Out->insert(Out->end(), Scratch, Scratch + (sizeof Scratch - S.avail_out));
    if (R != LZMA_OK) return R;
    if (Action == LZMA_RUN && S.avail_in == 0) return R;
  }
}

}  // namespace

Bytes LzmaDecode(const uint8_t* Data, size_t Size) {
  if (Size < HeaderSize) throw FormatError("an LZMA section shorter than its header");
  uint8_t Properties = Data[0];
  if (Properties >= 9 * 5 * 5) throw FormatError("an LZMA section with impossible properties");
  uint32_t Dict = uint32_t(FfsReadLittleEndian(Data + 1, 4));
  uint64_t Decoded = FfsReadLittleEndian(Data + 5, 8);
  if (Decoded > MaxDecodedSize)
    throw FormatError("an LZMA section that claims " + std::to_string(Decoded) + " bytes (at most " +
                      std::to_string(MaxDecodedSize) + " are unpacked)");
  lzma_options_lzma O{};
  O.lc = Properties % 9;
  O.lp = Properties / 9 % 5;
  O.pb = Properties / 45;
  // The dictionary never needs to be larger than what it decodes.
  O.dict_size = std::clamp<uint64_t>(Dict, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(Decoded, LZMA_DICT_SIZE_MIN));
  O.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  O.ext_size_low = uint32_t(Decoded);
  O.ext_size_high = uint32_t(Decoded >> 32);
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream St;
  if (lzma_raw_decoder(&St.S, Filters) != LZMA_OK) throw FormatError("an LZMA section with impossible properties");
  Bytes Out(Decoded);
  St.S.next_in = Data + HeaderSize;
  St.S.avail_in = Size - HeaderSize;
  St.S.next_out = Out.data();
  St.S.avail_out = Out.size();
  lzma_ret R = lzma_code(&St.S, LZMA_FINISH);
  if (R != LZMA_STREAM_END || St.S.total_out != Decoded)
    throw FormatError("an LZMA section that does not decode to the " + std::to_string(Decoded) + " bytes it claims");
  return Out;
}

Bytes LzmaEncode(const Bytes& Data) {
  lzma_options_lzma O = EncoderOptions(Data.size());
  // The decoded size is in the header, so the stream needs no end marker.
  O.ext_flags = 0;
  O.ext_size_low = uint32_t(Data.size());
  O.ext_size_high = uint32_t(uint64_t(Data.size()) >> 32);
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream St;
  if (lzma_raw_encoder(&St.S, Filters) != LZMA_OK) throw FormatError("liblzma cannot start an encoder");
  Bytes Out(HeaderSize);
  Out[0] = uint8_t((O.pb * 5 + O.lp) * 9 + O.lc);
  for (int I = 0; I < 4; ++I) Out[1 + I] = uint8_t(O.dict_size >> (8 * I));
  for (int I = 0; I < 8; ++I) Out[5 + I] = uint8_t(uint64_t(Data.size()) >> (8 * I));
  St.S.next_in = Data.data();
  St.S.avail_in = Data.size();
  if (Run(St.S, LZMA_FINISH, &Out) != LZMA_STREAM_END) throw FormatError("liblzma failed to compress");
  return Out;
}

// The same encoder settings over LZMA2, whose stream can be flushed at a range's
// edges without resetting what the encoder has learnt: the bytes that come out
// between the two flushes are the range's cost.
std::vector<uint64_t> LzmaRangeCosts(const Bytes& Data, const std::vector<std::pair<size_t, size_t>>& Ranges) {
  lzma_options_lzma O = EncoderOptions(Data.size());
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA2, &O}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream St;
  if (lzma_raw_encoder(&St.S, Filters) != LZMA_OK) throw FormatError("liblzma cannot start an encoder");
  auto FeedTo = [&](size_t From, size_t To) {
    St.S.next_in = Data.data() + From;
    St.S.avail_in = To - From;
    if (Run(St.S, LZMA_RUN, nullptr) != LZMA_OK || Run(St.S, LZMA_SYNC_FLUSH, nullptr) != LZMA_STREAM_END)
      throw FormatError("liblzma failed to compress");
    return St.S.total_out;
  };
  std::vector<uint64_t> Costs;
  size_t Position = 0;
  for (const auto& [From, To] : Ranges) {
    uint64_t Before = FeedTo(Position, From);
    Costs.push_back(FeedTo(From, To) - Before);
    Position = To;
  }
  return Costs;
}

}  // namespace fwimage
