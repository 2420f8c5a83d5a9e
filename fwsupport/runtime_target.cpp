// What the compiler may call on its own in a freestanding PE32+ image.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* Destination, const void* Source, size_t Count) {
  // Without volatile the compiler could recognise the loop as a copy and replace it with a call to
  // memcpy itself.
  auto* D = static_cast<volatile uint8_t*>(Destination);
  auto* S = static_cast<const uint8_t*>(Source);
  for (size_t I = 0; I < Count; ++I) D[I] = S[I];
  return Destination;
}

void* memset(void* Buffer, int Value, size_t Count) {
  auto* B = static_cast<volatile uint8_t*>(Buffer);
  for (size_t I = 0; I < Count; ++I) B[I] = uint8_t(Value);
  return Buffer;
}

void* memmove(void* Destination, const void* Source, size_t Count) {
  auto* D = static_cast<volatile uint8_t*>(Destination);
  auto* S = static_cast<const volatile uint8_t*>(Source);
  // With overlapping buffers, the copy direction ensures each source byte is read before it is
  // overwritten.
  if (D < S) {
    for (size_t I = 0; I < Count; ++I) D[I] = S[I];
  } else {
    for (size_t I = Count; I > 0; --I) D[I - 1] = S[I - 1];
  }
  return Destination;
}

int memcmp(const void* First, const void* Second, size_t Count) {
  auto* A = static_cast<const uint8_t*>(First);
  auto* B = static_cast<const uint8_t*>(Second);
  for (size_t I = 0; I < Count; ++I)
    if (A[I] != B[I]) return int(A[I]) - int(B[I]);
  return 0;
}
}
