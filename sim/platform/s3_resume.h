// S3 resume check: a board that lost its memory-mapped and I/O state (one
// freshly powered from the same profile) replays the recorded resume script;
// each recorded register must then hold the value it held before sleep.
#pragma once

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

}  // namespace sim
