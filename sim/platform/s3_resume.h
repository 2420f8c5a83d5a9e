// S3 resume check: a board that lost its memory-mapped and I/O state (one
// freshly powered from the same profile) replays the recorded resume script;
// each recorded register must then hold the value it held before sleep.
//
// S3 cycles: the machine sleeps and resumes, N times. In S3 only memory (in
// self-refresh), the battery-backed CMOS, the BMC on standby power and the
// flash part keep what they hold; the processor and the chipset lose power, so
// every MSR, memory-mapped and configuration register and the chipset's flash
// protection come back at their power-on values (the platform's early resume
// code programs the decoders as at power-on). The resume script then replays;
// its port 0xB2 write raises the resume software SMI, whose handler (the
// platform's SMM code, outside the drivers) puts back the processor's
// registers as the boot left them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/platform/platform.h"

namespace sim {

struct S3ReplayCheck {
  bool Ok = true;
  unsigned Entries = 0;   // entries of the resume script (table 0)
  unsigned Compared = 0;  // plain registers compared after the replay
  std::vector<std::string> Mismatches;
};

// Runs after a boot; leaves the boot's own board untouched.
S3ReplayCheck CheckS3Replay(Platform& P);
Json S3ReplayToJson(const S3ReplayCheck& C);

// The platform's side of S3: the cycles a run asks for, and the software-SMI
// value its resume handler answers (the policy's; none without a policy).
struct S3Platform : PlatformComponent {
  S3Platform(unsigned Cycles, std::optional<uint8_t> ResumeSmi) : Cycles(Cycles), ResumeSmi(ResumeSmi) {}
  unsigned Cycles;
  std::optional<uint8_t> ResumeSmi;
};
S3Platform* FindS3Platform(Platform& P);

// One sleep and resume, compared with the machine as the boot left it.
struct S3Resume {
  unsigned Cycle = 0;    // 1 for the first
  unsigned Entries = 0;  // resume-script entries replayed
  // Plain memory-mapped registers the script wrote, as they read after the resume.
  std::vector<std::pair<uint64_t, uint32_t>> Restored;
  std::vector<IoWrite> PortWrites;  // the script's port writes as they reached the ports
  bool ResumeSmi = false;           // the resume handler ran
  unsigned MsrWrites = 0;           // the writes it made, over all processors
  // Lock bits set at the end of the boot (one per processor that holds its own
  // register), and how many of them are set after the resume.
  unsigned Locks = 0, LocksBack = 0;
  // Registers the boot wrote that the resumed machine does not hold as the
  // boot left them, polls that never matched, faults the resume caused.
  std::vector<std::string> Mismatches;
  bool Ok = true;
};

// Cycles sleep-resume cycles after the boot of P; P's own board is left as it was.
std::vector<S3Resume> RunS3Cycles(Platform& P, unsigned Cycles);
Json S3ResumeToJson(const S3Resume& R);

}  // namespace sim
