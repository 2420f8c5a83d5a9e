// Watches the drivers give back the pool buffers the platform hands them: the
// core's FreePool is wrapped for the whole run, and every buffer a stand-in
// returns to a driver is counted when it comes back. Released buffers stay in
// quarantine until the checks have read the counts, so the core cannot hand
// the same address out again and a second release is a real one.
#include "tools/uefi_harness/harness.h"

namespace {

struct Tracked {
  const void* Buffer;
  PoolKind Kind;
  unsigned Frees;
  bool ReturnedToCore;
};
constexpr unsigned MaxTracked = 64;
Tracked gTracked[MaxTracked];
unsigned gTrackedCount;

EFI_STATUS(EFIAPI* gCoreFreePool)(void* Buffer);

EFI_STATUS EFIAPI WatchedFreePool(void* Buffer) {
  for (unsigned I = 0; I < gTrackedCount; ++I) {
    Tracked& T = gTracked[I];
    if (T.Buffer != Buffer || T.ReturnedToCore) continue;
    return ++T.Frees == 1 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  return gCoreFreePool(Buffer);
}

}  // namespace

void StartPoolWatch() {
  gCoreFreePool = gBS->FreePool;
  gBS->FreePool = WatchedFreePool;
  gBS->Hdr.CRC32 = 0;
  uint32_t Crc = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &Crc);
  gBS->Hdr.CRC32 = Crc;
}

void TrackHandedOut(const void* Buffer, PoolKind Kind) {
  if (gTrackedCount < MaxTracked) gTracked[gTrackedCount++] = Tracked{Buffer, Kind, 0, false};
}

void CountHandedOut(PoolKind Kind, unsigned* HandedOut, unsigned* FreedOnce, unsigned* FreedTwice) {
  *HandedOut = *FreedOnce = *FreedTwice = 0;
  for (unsigned I = 0; I < gTrackedCount; ++I) {
    if (gTracked[I].Kind != Kind) continue;
    ++*HandedOut;
    if (gTracked[I].Frees == 1) ++*FreedOnce;
    if (gTracked[I].Frees > 1) ++*FreedTwice;
  }
}

void ReleaseQuarantine() {
  for (unsigned I = 0; I < gTrackedCount; ++I) {
    Tracked& T = gTracked[I];
    if (T.Frees == 0 || T.ReturnedToCore) continue;
    gCoreFreePool(const_cast<void*>(T.Buffer));
    T.ReturnedToCore = true;
  }
}
