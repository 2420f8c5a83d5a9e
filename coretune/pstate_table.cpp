// The P-state table: ratios spread evenly from the maximum non-turbo ratio down
// to the minimum, a turbo entry in front when turbo is on, each state with its
// estimated power; then the Config TDP ratios fitted in as states.
#include "coretune/coretune.h"
#include "coretune/registers.h"

namespace {

// Slots number the header and the entries as one array: slot 0 is the header,
// whose MaxRatio stands where an entry's Ratio does; slot k is entry k - 1.
constexpr unsigned SlotCount = 1 + PStateMaxEntries;

uint16_t SlotRatio(const PStateTable* Table, unsigned Slot) {
  return Slot == 0 ? Table->Header.MaxRatio : Table->Entries[Slot - 1].Ratio;
}

// The header stands for the state in front of entry 0, the highest one.
uint32_t SlotIndex(const PStateTable* Table, unsigned Slot) { return Slot == 0 ? 0 : Table->Entries[Slot - 1].Index; }

// Slots scanned by the alignment: never beyond the storage, whatever the header says.
unsigned ScanLimit(const PStateTable* Table) {
  return Table->Header.Count < SlotCount ? Table->Header.Count : SlotCount - 1;
}

uint32_t CurrentCpuSignature() {
  PmNvsArea* Nvs = NvsArea();
  return Nvs != nullptr ? Nvs->CpuSignature : (CoreTune().Cpuid1Registers[0] & CPUID_SIGNATURE_MASK);
}

// Relative core voltage in 1/10000, falling by 625/11 per ratio step below the
// maximum non-turbo ratio. It reaches 0 at 176 steps; further down there is no
// voltage to speak of, so it stays 0 rather than turning negative.
uint64_t VoltageFactor(uint16_t Ratio) {
  int64_t Steps = int64_t(CoreTune().MaxNonTurboRatio) - int64_t(Ratio);
  int64_t Factor = (110000 - Steps * 625) / 11;
  return Factor > 0 ? uint64_t(Factor) : 0;
}

uint32_t NominalPower() { return uint32_t(CoreTune().PackageTdpWatts) * 1000; }

void SetEntry(PStateTable* Table, unsigned Entry, uint32_t Index, uint16_t Ratio, uint32_t Power) {
  Table->Entries[Entry].Index = Index;
  Table->Entries[Entry].Ratio = Ratio;
  Table->Entries[Entry].Power = Power;
}

}  // namespace

// A part that reports no maximum non-turbo ratio gives no reference to scale
// from: its states get power 0.
uint32_t StatePower(uint16_t Ratio) {
  uint32_t M = CoreTune().MaxNonTurboRatio;
  if (M == 0) return 0;
  uint64_t Scale = uint32_t(Ratio) * 100 / M;
  uint64_t C = VoltageFactor(Ratio);
  return uint32_t(Scale * C * C * CoreTune().PackageTdpWatts / 10000000);
}

EFI_STATUS BuildPStateTable(PStateTable* Table, uint32_t MaxStates) {
  uint32_t M = CoreTune().MaxNonTurboRatio;
  uint32_t Min = CoreTune().MinRatio;
  uint32_t T = (FeatureFlags() & PmfTurbo) != 0 ? 1 : 0;
  if (Min > M || MaxStates == 0) return EFI_INVALID_PARAMETER;
  if (MaxStates > PStateMaxEntries) MaxStates = PStateMaxEntries;

  uint32_t N = M - Min + 1 < MaxStates ? M - Min + 1 : MaxStates;
  if (N + T < 2) N = 2;

  Table->Header.Signature = CurrentCpuSignature();
  Table->Header.MaxRatio = uint16_t(T != 0 ? CoreTune().MaxTurboRatio : M);
  Table->Header.Count = uint16_t(N < MaxStates ? N + T : N);

  if (T != 0) {
    SetEntry(Table, 0, 0, CoreTune().MaxTurboRatio, NominalPower());
    if (N == MaxStates) --N;  // the turbo entry takes the place of the lowest state
  }
  SetEntry(Table, T, T, uint16_t(M), NominalPower());

  PmNvsArea* Nvs = NvsArea();
  for (uint32_t I = 1; I < N; ++I) {
    uint16_t Ratio = uint16_t(M - ((M - Min) * I + (N - 1) / 2) / (N - 1));
    SetEntry(Table, T + I, T + I, Ratio, StatePower(Ratio));
    if (CoreTune().MinRatioLowered == 1 && Ratio == Min + 1 && Nvs != nullptr) Nvs->PStateLimitIndex = uint8_t(T + I);
  }
  return EFI_SUCCESS;
}

// Two states, maximum non-turbo and minimum; the lower one's power keeps one more
// decimal of the ratio quotient than StatePower does.
void BuildFallbackPStateTable(PStateTable* Table) {
  int64_t M = CoreTune().MaxNonTurboRatio;
  int64_t Min = CoreTune().MinRatio;
  Table->Header.Signature = CurrentCpuSignature();
  Table->Header.MaxRatio = uint16_t(M);
  Table->Header.Count = 2;
  SetEntry(Table, 0, 0, uint16_t(M), NominalPower());

  uint32_t Power = 0;
  if (M != 0) {
    int64_t Scale = (Min * 100000 / M) / 100;
    uint64_t C = VoltageFactor(uint16_t(Min));
    Power = uint32_t(uint64_t(Scale) * ((C * C / 1000) / 100) * CoreTune().PackageTdpWatts / 1000);
  }
  SetEntry(Table, 1, 1, uint16_t(Min), Power);
}

void SetPStateEntry(PStateTable* Table, unsigned Slot, uint16_t Ratio) {
  if (Slot == 0 || Slot >= SlotCount) return;  // the header carries no power
  Table->Entries[Slot - 1].Ratio = Ratio;
  Table->Entries[Slot - 1].Power = StatePower(Ratio);
}

namespace {

// Fits Ratio in as a state among slots [First, Limit), which run from high
// ratios to low: at the first slot below Ratio, the slot above holds Ratio
// already or takes it (the first slot itself takes it when it is the one
// below). Returns the slot holding Ratio, the last equal one when no slot lies
// below, or SlotCount when none does.
unsigned FitRatio(PStateTable* Table, unsigned First, unsigned Limit, uint16_t Ratio) {
  unsigned Holder = SlotCount;
  for (unsigned S = First; S < Limit; ++S) {
    uint16_t Here = SlotRatio(Table, S);
    if (Here == Ratio) Holder = S;
    if (Here >= Ratio) continue;
    Holder = S - 1;
    if (SlotRatio(Table, Holder) != Ratio) {
      if (S == First) Holder = S;
      SetPStateEntry(Table, Holder, Ratio);
    }
    break;
  }
  return Holder;
}

}  // namespace

// Each Config TDP level's turbo activation ratio and its own ratio (one above)
// become P-states, and the level learns the index of its ratio's state. The
// last entry, the minimum, is never replaced.
EFI_STATUS AlignPStatesWithCtdp(PStateTable* Table) {
  PmNvsArea* Nvs = NvsArea();
  if (Nvs == nullptr) return EFI_NOT_FOUND;
  unsigned T = (Nvs->PmFeatureFlags & PmfTurbo) != 0 ? 1 : 0;
  unsigned Limit = ScanLimit(Table);
  unsigned Levels = Nvs->CtdpLevelCount < PmNvsCtdpLevelSlots ? Nvs->CtdpLevelCount : PmNvsCtdpLevelSlots;

  for (unsigned L = 0; L < Levels; ++L) FitRatio(Table, T + 2, Limit, Nvs->CtdpLevel[L].TarRatio);

  for (unsigned L = 0; L < Levels; ++L) {
    PmNvsCtdpLevel& Level = Nvs->CtdpLevel[L];
    unsigned Slot = FitRatio(Table, T + 1, Limit, uint16_t(Level.TarRatio + 1));
    if (Slot != SlotCount) Level.PStateIndex = uint8_t(SlotIndex(Table, Slot));
  }
  return EFI_SUCCESS;
}
