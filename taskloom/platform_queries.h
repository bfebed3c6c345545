// Platform values that cannot change while the process runs, each asked for
// once and then kept: the hardware mode and the counts that follow from it.
#pragma once

#include <cstdint>

namespace taskloom {

// The three counts of a hardware mode: 8, 1, 2 in mode 0 and 16, 2, 4 in
// mode 1; all 0 for any other mode.
struct ModeCounts {
  uint32_t first;
  uint32_t second;
  uint32_t third;
};
ModeCounts modeCountsFor(int32_t mode);

// osGetHardwareMode, asked on the first call only (thread-safe).
int32_t hardwareMode();
// modeCountsFor(hardwareMode()), worked out on the first call only.
ModeCounts hardwareModeCounts();

}  // namespace taskloom
