// A tracker built in an aligned work block of the exported size, for tests
// that reach inside it.
#pragma once

#include <cstdint>
#include <vector>

#include "gripscan/gripscan.h"
#include "gripscan/hand_tracker.h"
#include "gripscan/tracker_calls.h"
#include "gripscan/work_block.h"

namespace gripscan_testing {

struct TrackerBlock {
  explicit TrackerBlock(int32_t hands, int32_t width = 640, int32_t height = 480, int32_t pitch = 1280)
      : size(gripscan::workMemorySize(hands)), words(size / 8 + 1) {
    status = gripscan::initTracker(width, height, pitch, hands, words.data(), size);
    tracker = gripscan::trackerInBlock(words.data());
  }
  void* data() { return words.data(); }
  gripscan::HandCandidate& hand(int32_t i) { return tracker->candidates->records[i]; }

  uint32_t size;
  std::vector<uint64_t> words;
  int32_t status;
  gripscan::GripscanTracker* tracker;
};

}  // namespace gripscan_testing
