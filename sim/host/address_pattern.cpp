// The address pattern, computed 64 bytes at a time where the processor has
// AVX-512 and 32 where it has AVX2: a cold mirror reads 4 MiB of it, which byte
// by byte takes milliseconds, and 32 bytes at a time still twice as long.
#include "sim/host/address_pattern.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sim {

namespace {

// Each fill stores its bytes at Out and, when it is given, at AlsoOut too.
void FillBytewise(uint8_t* Out, uint8_t* AlsoOut, uint32_t Address, uint32_t Length, uint32_t Seed) {
  for (uint32_t I = 0; I < Length; ++I) {
    Out[I] = AddressPatternByte(Address + I, Seed);
    if (AlsoOut) AlsoOut[I] = Out[I];
  }
}

#if defined(__x86_64__)
// The steps of AddressPatternByte after the first, on eight addresses, each result in its low byte.
__attribute__((target("avx2"))) __m256i Mix(__m256i X) {
  X = _mm256_xor_si256(X, _mm256_srli_epi32(X, 15));
  X = _mm256_mullo_epi32(X, _mm256_set1_epi32(0x2C1B3C6D));
  X = _mm256_xor_si256(X, _mm256_srli_epi32(X, 12));
  return _mm256_and_si256(X, _mm256_set1_epi32(0xFF));
}

// The first step, Address * K + C, is linear in the address (modulo 2^32): lane
// I of the first group of eight starts at (Address + I) * K + C, and each next
// group adds 8 * K.
__attribute__((target("avx2"))) uint32_t FillAvx2(uint8_t* Out, uint8_t* AlsoOut, uint32_t Address, uint32_t Length,
                                                   uint32_t Seed) {
  constexpr uint32_t K = 2654435761u;
  const __m256i Step = _mm256_set1_epi32(int(8 * K));
  __m256i X0 = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int(K))),
                                _mm256_set1_epi32(int(Address * K + Seed * 40503u + 0x9E37)));
  uint32_t I = 0;
  for (; I + 32 <= Length; I += 32) {
    __m256i X1 = _mm256_add_epi32(X0, Step), X2 = _mm256_add_epi32(X1, Step), X3 = _mm256_add_epi32(X2, Step);
    // Narrowed 32 -> 16 -> 8 bits; the packs interleave 128-bit lanes, which the permute undoes.
    __m256i Words01 = _mm256_packus_epi32(Mix(X0), Mix(X1)), Words23 = _mm256_packus_epi32(Mix(X2), Mix(X3));
    __m256i Bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(Words01, Words23),
                                                _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + I), Bytes);
    if (AlsoOut) _mm256_storeu_si256(reinterpret_cast<__m256i*>(AlsoOut + I), Bytes);
    X0 = _mm256_add_epi32(X3, Step);
  }
  return I;
}

// GCC 12 takes the deliberately undefined vectors inside its own AVX-512
// intrinsics for uninitialised ones.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"))) __m512i Mix(__m512i X) {
  X = _mm512_xor_si512(X, _mm512_srli_epi32(X, 15));
  X = _mm512_mullo_epi32(X, _mm512_set1_epi32(0x2C1B3C6D));
  return _mm512_xor_si512(X, _mm512_srli_epi32(X, 12));
}

// As FillAvx2, sixteen addresses a lane group; narrowing to the low byte is one
// instruction here.
__attribute__((target("avx512f,avx512bw"))) uint32_t FillAvx512(uint8_t* Out, uint8_t* AlsoOut, uint32_t Address,
                                                                uint32_t Length, uint32_t Seed) {
  constexpr uint32_t K = 2654435761u;
  const __m512i Step = _mm512_set1_epi32(int(16 * K));
  __m512i X0 = _mm512_add_epi32(
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(int(K))),
      _mm512_set1_epi32(int(Address * K + Seed * 40503u + 0x9E37)));
  uint32_t I = 0;
  for (; I + 64 <= Length; I += 64) {
    __m512i X1 = _mm512_add_epi32(X0, Step), X2 = _mm512_add_epi32(X1, Step), X3 = _mm512_add_epi32(X2, Step);
    __m256i Low = _mm256_set_m128i(_mm512_cvtepi32_epi8(Mix(X1)), _mm512_cvtepi32_epi8(Mix(X0)));
    __m256i High = _mm256_set_m128i(_mm512_cvtepi32_epi8(Mix(X3)), _mm512_cvtepi32_epi8(Mix(X2)));
    __m512i Bytes = _mm512_inserti64x4(_mm512_castsi256_si512(Low), High, 1);
    _mm512_storeu_si512(Out + I, Bytes);
    if (AlsoOut) _mm512_storeu_si512(AlsoOut + I, Bytes);
    X0 = _mm512_add_epi32(X3, Step);
  }
  return I;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void FillAddressPattern(uint8_t* Out, uint32_t Address, uint32_t Length, uint32_t Seed, uint8_t* AlsoOut) {
  uint32_t Done = 0;
#if defined(__x86_64__)
  static const bool Avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  static const bool Avx2 = __builtin_cpu_supports("avx2");
  if (Avx512) Done = FillAvx512(Out, AlsoOut, Address, Length, Seed);
  if (Avx2) Done += FillAvx2(Out + Done, AlsoOut ? AlsoOut + Done : nullptr, Address + Done, Length - Done, Seed);
#endif
  FillBytewise(Out + Done, AlsoOut ? AlsoOut + Done : nullptr, Address + Done, Length - Done, Seed);
}

}  // namespace sim
