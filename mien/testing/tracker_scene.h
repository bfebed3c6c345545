// A tracker driven through the exported functions on frames of rendered
// faces: the work block, the mutex, the callbacks recorded as events, and
// detection run on the tracking thread right after each frame (as if the
// detection thread were always quick).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mien/mien.h"
#include "mien/testing/face_scene.h"
#include "platform/posix_mutex.h"

namespace mien_testing {

struct TrackerEvent {
  int32_t callback;  // 1..5
  int32_t frame;     // the tracker call during which it came
  int32_t faceId;
  int32_t userId;
  uint32_t size;
};

class TrackerScene {
 public:
  TrackerScene(int32_t width, int32_t height, int32_t maxFaces, MienConfig config = defaultConfig());
  ~TrackerScene();

  int32_t init();  // mienInit over the block
  void* ctx() { return block_.data(); }
  PxMutex* mutex() { return &mutex_; }

  // Renders faces, calls mienTrack, then (when detect) mienDetect. Returns
  // mienTrack's status.
  int32_t step(const std::vector<platform::RenderedFace>& faces, bool detect = true);
  FaceResult result(int32_t faceId);  // status -1 when not found
  int32_t frames() const { return frames_; }

  std::vector<TrackerEvent> events;
  // Called inside each callback with its number, after it is recorded;
  // callback 1 starts tracking with the next id unless this returns false.
  std::function<bool(int32_t callback, int32_t faceId, int32_t userId, const void* data, uint32_t size)> inside;
  int32_t nextFaceId = 1;
  int32_t startStatus = 0;  // mienStartTracking's status in the last callback 1
  FaceFrame frame;

 private:
  int32_t maxFaces_;
  MienConfig config_;
  std::vector<uint8_t> block_;
  PxMutex mutex_;
  int32_t frames_ = 0;
};

}  // namespace mien_testing
