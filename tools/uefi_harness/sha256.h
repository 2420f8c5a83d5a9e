// SHA-256, freestanding: the harness has no library to take it from.
#pragma once

#include <stddef.h>
#include <stdint.h>

void Sha256(const void* Data, size_t Size, uint8_t Digest[32]);
