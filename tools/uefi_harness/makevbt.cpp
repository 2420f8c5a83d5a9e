// Writes the video BIOS table the integration run serves from its firmware
// volume: a table header, a data-block header and a fixed byte pattern, with a
// checksum over the whole table. Its content matters only in that the drivers
// must hand exactly these bytes on.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: makevbt OUT\n");
    return 2;
  }
  constexpr size_t Size = 0x600;
  constexpr size_t HeaderSize = 0x30;
  std::vector<uint8_t> Table(Size, 0);
  std::memcpy(Table.data(), "$VBT INTEGRATION   ", 20);
  auto Put16 = [&](size_t At, uint16_t V) { Table[At] = uint8_t(V), Table[At + 1] = uint8_t(V >> 8); };
  Put16(20, 100);          // version
  Put16(22, HeaderSize);   // header size
  Put16(24, Size);         // table size
  Table[28] = HeaderSize;  // data-block offset (low byte of a 32-bit field)
  std::memcpy(Table.data() + HeaderSize, "BIOS_DATA_BLOCK ", 16);
  for (size_t I = HeaderSize + 16; I < Size; ++I) Table[I] = uint8_t(I * 7 + 3);
  uint8_t Sum = 0;
  for (uint8_t B : Table) Sum = uint8_t(Sum + B);
  Table[26] = uint8_t(0 - Sum);

  FILE* Out = std::fopen(Argv[1], "wb");
  if (Out == nullptr || std::fwrite(Table.data(), 1, Table.size(), Out) != Table.size() || std::fclose(Out) != 0) {
    std::fprintf(stderr, "makevbt: cannot write %s\n", Argv[1]);
    return 1;
  }
  return 0;
}
