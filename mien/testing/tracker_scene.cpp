/*
 * Owns the memory and mutex a tracker needs and drives it one frame at a time. init registers
 * callbacks that recover the scene from their argument, append an event and then call inside, so a
 * test can act from within a callback. The constructor sizes the block but starts nothing; init
 * must succeed before step or result is used.
 */
#include "mien/testing/tracker_scene.h"

namespace mien_testing {
namespace {

TrackerScene* sceneOf(void* arg) { return static_cast<TrackerScene*>(arg); }

// Callbacks 3, 4 and 5 (removed, lost, tracked again).
template <int32_t kCallback>
void stateCallback(int32_t face, int32_t user, void* arg) {
  TrackerScene* s = sceneOf(arg);
  s->events.push_back({kCallback, s->frames(), face, user, 0});
  if (s->inside) s->inside(kCallback, face, user, nullptr, 0);
}

}  // namespace

TrackerScene::TrackerScene(int32_t width, int32_t height, int32_t maxFaces, MienConfig config)
    : frame(width, height, width), maxFaces_(maxFaces), config_(config) {
  uint32_t size = 0;
  if (mienGetWorkMemorySize(width, height, width, maxFaces, &config_, &size) == 0) block_.resize(size);
}

// The body runs before the members are destroyed, so the block and the mutex still exist during
// mienTerm.
TrackerScene::~TrackerScene() { mienTerm(ctx()); }

int32_t TrackerScene::init() {
  int32_t status = mienInit(frame.width, frame.height, frame.pitch, maxFaces_, &mutex_, &config_,
                            block_.data(), static_cast<int32_t>(block_.size()));
  if (status != 0) return status;
  // events and nextFaceId are not reset with the frame count, so they carry over into a second
  // init.
  frames_ = 0;
  mienSetDetectionCallback(
      [](void* arg) {
        TrackerScene* s = sceneOf(arg);
        s->events.push_back({1, s->frames_, -1, -1, 0});
        if (!s->inside || s->inside(1, -1, -1, nullptr, 0)) {
          s->startStatus = mienStartTracking(s->nextFaceId, s->ctx());
          // A refused start keeps the id for the next attempt.
          if (s->startStatus == 0) ++s->nextFaceId;
        }
      },
      this, ctx());
  mienSetCallback2(
      [](int32_t face, int32_t user, const void* data, uint32_t size, void* arg) {
        TrackerScene* s = sceneOf(arg);
        s->events.push_back({2, s->frames_, face, user, size});
        if (s->inside) s->inside(2, face, user, data, size);
      },
      this, ctx());
  mienSetFaceRemovedCallback(stateCallback<3>, this, ctx());
  mienSetFaceLostCallback(stateCallback<4>, this, ctx());
  mienSetFaceReacquiredCallback(stateCallback<5>, this, ctx());
  return 0;
}

int32_t TrackerScene::step(const std::vector<platform::RenderedFace>& faces, bool detect) {
  frame.clear();
  for (const auto& f : faces) frame.draw(f);
  int32_t status = mienTrack(frame.pixels.data(), ctx());
  // Counted between the two calls: in the first step, events from mienTrack carry frame 0 and
  // those from mienDetect frame 1.
  ++frames_;
  if (detect) mienDetect(&mutex_, ctx());
  return status;
}

FaceResult TrackerScene::result(int32_t faceId) {
  FaceResult r{};
  if (mienGetFaceResult(faceId, &r, ctx()) != 0) r.status = -1;
  return r;
}

}  // namespace mien_testing
