// SHA-256 of the tables the harness hands to the kernel, so the guest's own
// sha256sum can compare what it finds with what the firmware published.
#include "tools/uefi_harness/sha256.h"

namespace {

// Hashes a memory buffer into a 32-byte digest in one call, with no allocation and nothing kept
// between calls. Sha256 copies InitialState into a local array, feeds each full 64-byte block
// straight from the input to Compress, then pads what is left in a local buffer and compresses
// that too. Compress updates the state in place, so blocks must go through in input order.
constexpr uint32_t RoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

constexpr uint32_t InitialState[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// N must stay between 1 and 31: at 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
uint32_t RotateRight(uint32_t X, unsigned N) { return (X >> N) | (X << (32 - N)); }

void Compress(uint32_t State[8], const uint8_t Block[64]) {
  uint32_t W[64];
  for (unsigned I = 0; I < 16; ++I)
    W[I] = uint32_t(Block[4 * I]) << 24 | uint32_t(Block[4 * I + 1]) << 16 | uint32_t(Block[4 * I + 2]) << 8 |
           Block[4 * I + 3];
  // Each later word needs words up to 16 places back, so the schedule is filled in ascending
  // order.
  for (unsigned I = 16; I < 64; ++I) {
    uint32_t S0 = RotateRight(W[I - 15], 7) ^ RotateRight(W[I - 15], 18) ^ (W[I - 15] >> 3);
    uint32_t S1 = RotateRight(W[I - 2], 17) ^ RotateRight(W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }
  uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
  uint32_t E = State[4], F = State[5], G = State[6], H = State[7];
  for (unsigned I = 0; I < 64; ++I) {
    uint32_t T1 = H + (RotateRight(E, 6) ^ RotateRight(E, 11) ^ RotateRight(E, 25)) + ((E & F) ^ (~E & G)) +
                  RoundConstants[I] + W[I];
    uint32_t T2 = (RotateRight(A, 2) ^ RotateRight(A, 13) ^ RotateRight(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // The order matters: each variable takes its neighbour's old value, and E must use D before D
    // is overwritten.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  State[0] += A, State[1] += B, State[2] += C, State[3] += D;
  State[4] += E, State[5] += F, State[6] += G, State[7] += H;
}

}  // namespace

void Sha256(const void* Data, size_t Size, uint8_t Digest[32]) {
  auto* Bytes = static_cast<const uint8_t*>(Data);
  uint32_t State[8];
  for (unsigned I = 0; I < 8; ++I) State[I] = InitialState[I];
  size_t Done = 0;
  for (; Size - Done >= 64; Done += 64) Compress(State, Bytes + Done);

  // The tail, the 0x80 marker and the bit length fill one or two last blocks.
  uint8_t Tail[128] = {};
  size_t Rest = Size - Done;
  for (size_t I = 0; I < Rest; ++I) Tail[I] = Bytes[Done + I];
  Tail[Rest] = 0x80;
  // The marker and the 8-byte length need 9 bytes: a rest of 55 just fits in 64, while 56 needs a
  // second block.
  size_t TailSize = Rest < 56 ? 64 : 128;
  uint64_t Bits = uint64_t(Size) * 8;
  // The length is stored big-endian: 3 input bytes give 24 bits, so Tail[63] becomes 0x18 and the
  // seven bytes before it stay 0.
  for (unsigned I = 0; I < 8; ++I) Tail[TailSize - 1 - I] = uint8_t(Bits >> (8 * I));
  Compress(State, Tail);
  if (TailSize == 128) Compress(State, Tail + 64);

  for (unsigned I = 0; I < 8; ++I)
    for (unsigned J = 0; J < 4; ++J) Digest[4 * I + J] = uint8_t(State[I] >> (24 - 8 * J));
}
