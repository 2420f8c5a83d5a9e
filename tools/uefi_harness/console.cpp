// Results go straight to the first serial port: no console wrapping, no
// escape sequences, and usable before and after the console is up.
#include "tools/uefi_harness/harness.h"

namespace {

// Sends text to the serial port one character at a time and keeps the pass and fail counts. The
// formatters build their digits in stack buffers, so nothing here allocates memory. Check and
// CheckValue print one result line, raise one of the two counters and return the outcome, so
// callers can branch on it.
constexpr uint16_t Com1 = 0x3F8;
constexpr uint16_t Com1LineStatus = Com1 + 5;
constexpr uint8_t TransmitterEmpty = 0x20;

unsigned gPassed;
unsigned gFailed;

void PutChar(char C) {
  // The wait is bounded: after 100000 polls the character is written anyway, so a port that never
  // reports ready slows the output but cannot hang it.
  for (unsigned Spin = 0; Spin < 100000; ++Spin)
    if (InPort8(Com1LineStatus) & TransmitterEmpty) break;
  OutPort8(Com1, uint8_t(C));
}

}  // namespace

uint8_t InPort8(uint16_t Port) {
  uint8_t Value;
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void OutPort8(uint16_t Port, uint8_t Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

void Print(const char* Text) {
  for (; *Text; ++Text) {
    if (*Text == '\n') PutChar('\r');
    PutChar(*Text);
  }
}

void PrintLine(const char* Text) {
  Print(Text);
  Print("\n");
}

void PrintHex(uint64_t Value) {
  char Buffer[19] = "0x";
  // Starting at one digit makes 0 print as 0x0. For 0x1A0 the count stops at 3, since the value
  // shifted by 12 is 0; the limit of 16 avoids a shift by the full 64 bits.
  int Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) ++Digits;
  for (int I = 0; I < Digits; ++I) Buffer[2 + I] = "0123456789ABCDEF"[(Value >> (4 * (Digits - 1 - I))) & 0xF];
  Buffer[2 + Digits] = 0;
  Print(Buffer);
}

void PrintDec(uint64_t Value) {
  // The largest 64-bit value has 20 decimal digits, plus the terminator. Digits fill the buffer
  // from the end, so 305 is stored as 5, 0, 3 and reads correctly from I.
  char Buffer[21];
  int I = 20;
  Buffer[I] = 0;
  do {
    Buffer[--I] = char('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Print(Buffer + I);
}

// The registry form, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
void PrintGuid(const EFI_GUID& Guid) {
  auto Digits = [](uint64_t Value, int Count) {
    for (int I = Count - 1; I >= 0; --I) PutChar("0123456789ABCDEF"[(Value >> (4 * I)) & 0xF]);
  };
  PutChar('{');
  Digits(Guid.Data1, 8);
  PutChar('-');
  Digits(Guid.Data2, 4);
  PutChar('-');
  Digits(Guid.Data3, 4);
  PutChar('-');
  for (int I = 0; I < 8; ++I) {
    if (I == 2) PutChar('-');
    Digits(Guid.Data4[I], 2);
  }
  PutChar('}');
}

static void PrintResult(bool Passed, const char* Subject, const char* Name) {
  Print(Passed ? "harness: PASS " : "harness: FAIL ");
  if (Subject != nullptr) {
    Print(Subject);
    Print(" ");
  }
  Print(Name);
}

bool Check(const char* Name, bool Passed, const char* Subject) {
  PrintResult(Passed, Subject, Name);
  PrintLine("");
  // The conditional yields the counter itself, not a copy, so the increment lands in the chosen
  // one.
  ++(Passed ? gPassed : gFailed);
  return Passed;
}

bool CheckValue(const char* Name, uint64_t Got, uint64_t Expected, const char* Subject) {
  bool Passed = Got == Expected;
  PrintResult(Passed, Subject, Name);
  Print(" (got ");
  PrintHex(Got);
  Print(", expected ");
  PrintHex(Expected);
  PrintLine(")");
  ++(Passed ? gPassed : gFailed);
  return Passed;
}

void PrintSummary() {
  Print("harness: ");
  PrintDec(gPassed);
  Print(" passed, ");
  PrintDec(gFailed);
  PrintLine(" failed");
}

void CarryCounts(unsigned Passed, unsigned Failed) {
  gPassed += Passed;
  gFailed += Failed;
}

unsigned PassedCount() { return gPassed; }
unsigned FailedCount() { return gFailed; }

void DumpBytes(const char* Label, const void* Data, size_t Size) {
  auto* Bytes = static_cast<const uint8_t*>(Data);
  constexpr size_t PerLine = 32;
  // 70 bytes give lines at offsets 0x0, 0x20 and 0x40 with 32, 32 and 6 bytes; a size of 0 prints
  // nothing.
  for (size_t Offset = 0; Offset < Size; Offset += PerLine) {
    Print("harness: dump ");
    Print(Label);
    Print(" ");
    PrintHex(Offset);
    Print(" ");
    char Line[2 * PerLine + 1];
    size_t Count = Size - Offset < PerLine ? Size - Offset : PerLine;
    for (size_t I = 0; I < Count; ++I) {
      Line[2 * I] = "0123456789ABCDEF"[Bytes[Offset + I] >> 4];
      Line[2 * I + 1] = "0123456789ABCDEF"[Bytes[Offset + I] & 0xF];
    }
    Line[2 * Count] = 0;
    PrintLine(Line);
  }
}
