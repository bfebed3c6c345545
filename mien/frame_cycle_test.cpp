// The frame cycle through the exported functions, linked statically so that
// the heap-call counter sees every call of libmien.
#include "mien/frame_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "mien/face_context.h"
#include "mien/testing/tracker_scene.h"
#include "platform/crt_random.h"
#include "testing/deadline.h"
#include "testing/heap_counter.h"
#include "testing/stress_scale.h"

namespace mien {
namespace {

using mien_testing::faceAt;
using mien_testing::TrackerEvent;
using mien_testing::TrackerScene;
using platform::RenderedFace;

uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Adds one for every recorded event whose callback number matches. The tests here do not clear the
// event list, so the result is a total since the scene was made, and a check after a second phase
// of a test has to count the first phase in.
int32_t countEvents(const TrackerScene& s, int32_t callback) {
  int32_t n = 0;
  for (const TrackerEvent& e : s.events) n += e.callback == callback;
  return n;
}

class FrameCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mienbaseStandInReset();
    platform::pxStandInClearFailures();
  }
  void TearDown() override { mienbaseStandInReset(); }
};

// ---- Initialisation -----------------------------------------------------------

struct InitCase {
  const char* name;
  // Edits the arguments in place, starting from the default configuration, 320 x 240, pitch 320
  // and 4 faces. A row thus differs from an accepted call in just what it changes, and its status
  // can be put down to that change.
  std::function<void(MienConfig&, int32_t& width, int32_t& height, int32_t& pitch, int32_t& maxFaces)> change;
  // The status of mienInit. What mienGetWorkMemorySize has to return for the same row is worked
  // out in the test, as it refuses fewer of them.
  int32_t expected;
};

TEST_F(FrameCycleTest, InitAcceptsAndRefuses) {
  // Limits are tried on both sides where they matter: 10 and 11 faces, shapeParam 40 and 39.9,
  // fullUpdatePeriod 600 and 601. The row with width 16385 raises the pitch as well, so that it is
  // refused for its size and not for a pitch below the width.
  const InitCase cases[] = {
      {"defaults", [](MienConfig&, int32_t&, int32_t&, int32_t&, int32_t&) {}, 0},
      {"maxFaces 10", [](MienConfig&, int32_t&, int32_t&, int32_t&, int32_t& n) { n = 10; }, 0},
      {"maxFaces 11", [](MienConfig&, int32_t&, int32_t&, int32_t&, int32_t& n) { n = 11; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"maxFaces -1", [](MienConfig&, int32_t&, int32_t&, int32_t&, int32_t& n) { n = -1; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"maxFaces 0", [](MienConfig&, int32_t&, int32_t&, int32_t&, int32_t& n) { n = 0; }, 0},
      {"detectWord[7] 0.6", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.detectWord[7] = bitsOf(0.6f); }, MIEN_ERROR_INVALID_ARGUMENT},
      {"detectWord[9] -0.1", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.detectWord[9] = bitsOf(-0.1f); }, MIEN_ERROR_INVALID_ARGUMENT},
      {"shapeParam 40", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.shapeParam = 40.0f; }, 0},
      {"shapeParam 100", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.shapeParam = 100.0f; }, 0},
      {"shapeParam 39.9", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.shapeParam = 39.9f; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"fullUpdatePeriod 600", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.fullUpdatePeriod = 600; }, 0},
      {"fullUpdatePeriod 601", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.fullUpdatePeriod = 601; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"detectDictionary 6", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.detectDictionary = 6; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"landmarkDictionary 6", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.landmarkDictionary = 6; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"width 0", [](MienConfig&, int32_t& w, int32_t&, int32_t&, int32_t&) { w = 0; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"height 0", [](MienConfig&, int32_t&, int32_t& h, int32_t&, int32_t&) { h = 0; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"pitch below width", [](MienConfig&, int32_t&, int32_t&, int32_t& p, int32_t&) { p = 319; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"width 16385", [](MienConfig&, int32_t& w, int32_t&, int32_t& p, int32_t&) { w = p = 16385; }, MIEN_ERROR_INVALID_ARGUMENT},
      {"huge maxDetections", [](MienConfig& c, int32_t&, int32_t&, int32_t&, int32_t&) { c.maxDetections = 0x7FFFFFFF; }, MIEN_ERROR_INVALID_ARGUMENT},
  };
  PxMutex mutex;
  for (const InitCase& row : cases) {
    MienConfig c = mien_testing::defaultConfig();
    int32_t w = 320, h = 240, p = 320, n = 4;
    row.change(c, w, h, p, n);
    uint32_t size = 0;
    int32_t sizeStatus = mienGetWorkMemorySize(w, h, p, n, &c, &size);
    // The size query answers for arguments that mienInit will refuse later. With shapeParam 39.9
    // it returns 0 and a size while mienInit returns the argument error; with pitch 319 for width
    // 320 both refuse. A new row that should fail in the size query needs its condition added
    // here.
    bool sizeRefused = row.expected != 0 && (n < 0 || n > 10 || w < 1 || h < 1 || p < w || w > 16384 ||
                                             c.maxDetections == 0x7FFFFFFF);
    EXPECT_EQ(sizeStatus, sizeRefused ? MIEN_ERROR_INVALID_ARGUMENT : 0) << row.name;
    // When the query was refused there is no size to use, so the row gets 1 MiB. A block that is
    // too small gives MIEN_ERROR_INVALID_CONTEXT, which would hide the argument error the row
    // expects.
    std::vector<uint8_t> block(sizeStatus == 0 ? size : 1 << 20);
    EXPECT_EQ(mienInit(w, h, p, n, &mutex, &c, block.data(), static_cast<int32_t>(block.size())), row.expected) << row.name;
    // Ends the rows that were accepted before their block is freed and the shared mutex goes to
    // the next row. The status is ignored because a refused row has no initialised context to end.
    mienTerm(block.data());
  }
  MienConfig c = mien_testing::defaultConfig();
  EXPECT_EQ(mienGetWorkMemorySize(320, 240, 320, 4, nullptr, nullptr), MIEN_ERROR_INVALID_ARGUMENT);
  // The mutex's address serves here as a non-null block pointer and nothing more. The null
  // argument must be reported as an argument error, not as the context error that an unusable
  // block gives.
  EXPECT_EQ(mienInit(320, 240, 320, 4, nullptr, &c, &mutex, 100), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienInit(320, 240, 320, 4, &mutex, nullptr, &mutex, 100), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienGetDefaultConfig(nullptr), MIEN_ERROR_INVALID_ARGUMENT);
}

TEST_F(FrameCycleTest, TheBlockMustHoldSPlusTBytesAtAnyAlignment) {
  MienConfig c = mien_testing::defaultConfig();
  uint32_t size = 0;
  ASSERT_EQ(mienGetWorkMemorySize(320, 240, 320, 4, &c, &size), 0);
  PxMutex mutex;
  // The 16 spare bytes let the largest offset, 15, still leave the full size behind the shifted
  // pointer.
  std::vector<uint8_t> block(size + 16);
  for (int32_t offset : {0, 1, 8, 15}) {
    uint8_t* work = block.data() + offset;
    // One byte less than the reported size is refused at every offset, and the exact size is
    // enough at every offset. The reported size therefore already covers whatever is lost to
    // alignment, and a caller need not align the block or add to it.
    EXPECT_EQ(mienInit(320, 240, 320, 4, &mutex, &c, work, static_cast<int32_t>(size) - 1),
              MIEN_ERROR_INVALID_CONTEXT) << offset;
    EXPECT_EQ(mienInit(320, 240, 320, 4, &mutex, &c, work, static_cast<int32_t>(size)), 0) << offset;
    EXPECT_EQ(mienTerm(work), 0);
  }
  // A null block and a negative size count as an unusable context, not as a bad argument. Callers
  // can tell the two kinds of failure apart by the code.
  EXPECT_EQ(mienInit(320, 240, 320, 4, &mutex, &c, nullptr, static_cast<int32_t>(size)), MIEN_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(mienInit(320, 240, 320, 4, &mutex, &c, block.data(), -5), MIEN_ERROR_INVALID_CONTEXT);
  // Without identification there is no user store, and the block is smaller.
  MienConfig off = c;
  off.identifyEnabled = 0;
  uint32_t smaller = 0;
  ASSERT_EQ(mienGetWorkMemorySize(320, 240, 320, 4, &off, &smaller), 0);
  EXPECT_LT(smaller, size);
  ASSERT_EQ(mienInit(320, 240, 320, 4, &mutex, &off, block.data(), static_cast<int32_t>(smaller)), 0);
  std::vector<uint8_t> area = mien_testing::userAreaOfCode(0x1234);
  // With identification off, registering fails as if the store were full: there is no slot to
  // take. It is neither an argument error nor a state error, although the context is initialised
  // and the user data is the same kind that other tests register.
  EXPECT_EQ(mienRegisterUser(1, area.data(), 16640, block.data()), MIEN_ERROR_NO_FREE_SLOT);
  EXPECT_EQ(mienTerm(block.data()), 0);
}

// ---- States ---------------------------------------------------------------------

TEST_F(FrameCycleTest, EveryExportAfterTermIsNotInitialized) {
  TrackerScene s(320, 240, 4);
  ASSERT_EQ(s.init(), 0);
  ASSERT_EQ(mienTerm(s.ctx()), 0);
  void* ctx = s.ctx();
  FaceResult r;
  const void* data = nullptr;
  uint32_t size = 0;
  // Sixteen bytes are far less than a 320 x 240 frame. That is enough because mienTrack has to
  // refuse the call from the context's state, before it reads a pixel.
  uint8_t image[16] = {};
  std::vector<uint8_t> area = mien_testing::userAreaOfCode(0x1234);
  // Each entry takes the context as its parameter, so the same call can be run on the terminated
  // block and on null. The other arguments are ones the export could accept, or the state check
  // has to come before they matter. A new export that takes a context belongs in this table.
  const std::vector<std::pair<const char*, std::function<int32_t(void*)>>> calls = {
      {"mienTerm", [](void* c) { return mienTerm(c); }},
      {"mienTrack", [&](void* c) { return mienTrack(image, c); }},
      {"mienDetect", [&](void* c) { return mienDetect(s.mutex(), c); }},
      {"mienGetFaceResult", [&](void* c) { return mienGetFaceResult(1, &r, c); }},
      {"mienStartTracking", [](void* c) { return mienStartTracking(1, c); }},
      {"mienRemoveFace", [](void* c) { return mienRemoveFace(1, c); }},
      {"mienReset", [](void* c) { return mienReset(1, c); }},
      {"mienRegisterUser", [&](void* c) { return mienRegisterUser(1, area.data(), 16640, c); }},
      {"mienUnregisterUser", [](void* c) { return mienUnregisterUser(1, c); }},
      {"mienAddUserFeature", [&](void* c) { return mienAddUserFeature(1, area.data(), 1040, c); }},
      {"mienGetUserFeature", [&](void* c) { return mienGetUserFeature(1, &data, &size, c); }},
      {"mienGetFaceUserId", [](void* c) { return mienGetFaceUserId(1, c); }},
      {"mienGetUserFaceId", [](void* c) { return mienGetUserFaceId(1, c); }},
      {"mienSetDetectionCallback", [](void* c) { return mienSetDetectionCallback(nullptr, nullptr, c); }},
      {"mienSetCallback2", [](void* c) { return mienSetCallback2(nullptr, nullptr, c); }},
      {"mienSetFaceRemovedCallback", [](void* c) { return mienSetFaceRemovedCallback(nullptr, nullptr, c); }},
      {"mienSetFaceLostCallback", [](void* c) { return mienSetFaceLostCallback(nullptr, nullptr, c); }},
      {"mienSetFaceReacquiredCallback", [](void* c) { return mienSetFaceReacquiredCallback(nullptr, nullptr, c); }},
  };
  for (const auto& [name, call] : calls) {
    // The terminated block is still allocated, since the scene owns it, so the exports can read
    // its state and report it. This includes a second mienTerm. Null is told apart from it by a
    // different code.
    EXPECT_EQ(call(ctx), MIEN_ERROR_NOT_INITIALIZED) << name;
    EXPECT_EQ(call(nullptr), MIEN_ERROR_INVALID_CONTEXT) << name;
  }
}

TEST_F(FrameCycleTest, QueriesAndStartsOutsideTheirPlace) {
  TrackerScene s(320, 240, 4);
  ASSERT_EQ(s.init(), 0);
  FaceResult r;
  // An id that is well formed but carried by no track gives the not-found error, while -1 or a
  // null result pointer gives the argument error. The same split holds below for users, where 0 is
  // already outside the range.
  EXPECT_EQ(mienGetFaceResult(5, &r, s.ctx()), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(mienGetFaceResult(-1, &r, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienGetFaceResult(5, nullptr, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  // Starting is tied to the detection being announced at that moment. Outside callback 1 a
  // well-formed id is refused for that reason, but a malformed one such as -5 is still reported as
  // a bad argument.
  EXPECT_EQ(mienStartTracking(5, s.ctx()), MIEN_ERROR_NO_CURRENT_DETECTION);
  EXPECT_EQ(mienStartTracking(-5, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienGetFaceUserId(-1, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienGetFaceUserId(5, s.ctx()), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(mienGetUserFaceId(0, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienGetUserFaceId(3, s.ctx()), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(mienRemoveFace(-1, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mienRemoveFace(5, s.ctx()), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(mienTrack(nullptr, s.ctx()), MIEN_ERROR_INVALID_ARGUMENT);
  // Status codes are negative, so an id (>= -1) and a code share one i32.
  for (int32_t code : {MIEN_ERROR_INVALID_ARGUMENT, MIEN_ERROR_NOT_FOUND, MIEN_ERROR_TERMINATED}) EXPECT_LT(code, -1);
}

TEST_F(FrameCycleTest, WithNoSlotsStartTrackingFindsNone) {
  // A context for zero faces is legal: it detects and announces faces but can track none. The
  // first step posts the frame, the second collects the detection and fires callback 1, and the
  // start made inside that callback finds no slot.
  TrackerScene s(320, 240, 0);
  ASSERT_EQ(s.init(), 0);
  RenderedFace face = faceAt(100, 120);
  ASSERT_EQ(s.step({face}), 0);
  ASSERT_EQ(s.step({face}), 0);
  EXPECT_EQ(countEvents(s, 1), 1);
  EXPECT_EQ(s.startStatus, MIEN_ERROR_NO_FREE_SLOT);
}

// ---- Frame cycle ----------------------------------------------------------------

TEST_F(FrameCycleTest, ADetectionIsStartedTrackedAndFollowed) {
  TrackerScene s(320, 240, 4);
  ASSERT_EQ(s.init(), 0);
  RenderedFace face = faceAt(100, 120);
  ASSERT_EQ(s.step({face}), 0);  // posts the first frame; the detection runs after
  EXPECT_EQ(countEvents(s, 1), 0);
  // The detection collected in the next step was made on the earlier frame, where the face was at
  // x = 100. The result must lie within 2 pixels of 103, so returning the stale detection box
  // would fail; the full update has to find the face again in the new frame.
  face.centerX += 3;
  ASSERT_EQ(s.step({face}), 0);  // collects it: started in callback 1, tracked in the same call
  ASSERT_EQ(countEvents(s, 1), 1);
  FaceResult r = s.result(1);
  ASSERT_EQ(r.status, 1);
  EXPECT_EQ(r.faceId, 1);
  EXPECT_EQ(r.userId, 0);  // pending
  EXPECT_NEAR(r.centerX, face.centerX, 2.0f);
  EXPECT_NEAR(r.centerY, face.centerY, 2.0f);
  EXPECT_EQ(r.flags, 3u);  // verified landmarks and a new shape
  EXPECT_GT(r.confidence, 0.9f);
  for (int32_t f = 0; f < 40; ++f) {
    face.centerX += 3;
    if (face.centerX > 230) face.centerX = 230;  // stays in view
    ASSERT_EQ(s.step({face}), 0);
    r = s.result(1);
    ASSERT_EQ(r.status, 1) << f;
    EXPECT_NEAR(r.centerX, face.centerX, 2.0f) << f;
    EXPECT_NEAR(r.centerY, face.centerY, 2.0f) << f;
    // Point 0 is drawn a fifth of the face's width to the left of its centre. Checking it shows
    // that the landmarks move along with the box when just the shape is evaluated, and not merely
    // at full updates.
    EXPECT_NEAR(r.pointX[0], face.centerX - 0.2f * face.width, 2.0f) << f;
  }
  // The same face found again by later detections is not announced again.
  EXPECT_EQ(countEvents(s, 1), 1);
  // The attributes were read (every fifth frame, at its phase).
  for (int32_t k = 0; k < 8; ++k) EXPECT_NEAR(r.attributes[attributeSlot(k + 1)], face.attributes[k], 1e-6f);
}

TEST_F(FrameCycleTest, TwoFacesStartedInOneFrameGetFullUpdatesInThatFrameAndTheNext) {
  TrackerScene s(320, 240, 4);
  ASSERT_EQ(s.init(), 0);
  std::vector<RenderedFace> faces = {faceAt(70, 120, 0x1111), faceAt(240, 120, 0x2222)};
  ASSERT_EQ(s.step(faces), 0);
  ASSERT_EQ(s.step(faces), 0);
  ASSERT_EQ(countEvents(s, 1), 2);
  EXPECT_EQ(s.result(1).status, 1);
  // At most one face gets a full update per frame. Both faces were started in this call, face 1
  // took the update, and face 2 has a track but no result yet, which status 0 tells apart from
  // lost (2) and absent (-1).
  EXPECT_EQ(s.result(2).status, 0);  // started, not yet updated
  ASSERT_EQ(s.step(faces), 0);
  EXPECT_EQ(s.result(1).status, 1);
  // Bit 1 is set by a full update with verified landmarks. It being clear here shows that the
  // frame's one full update went to face 2, while face 1 was carried on by its shape evaluation.
  EXPECT_EQ(s.result(1).flags & 1u, 0u);  // followed by the shape only
  EXPECT_EQ(s.result(2).status, 1);
  EXPECT_EQ(s.result(2).flags, 3u);
}

TEST_F(FrameCycleTest, PeriodicFullUpdatesOfSlotThreeFallOnFrames9And39And69) {
  MienConfig c = mien_testing::defaultConfig();
  // Set explicitly so that the expected frames are exactly 30 apart. Identification is off because
  // it plays no part in when full updates fall.
  c.fullUpdatePeriod = 30;
  c.identifyEnabled = 0;
  TrackerScene s(640, 480, 10, c);
  ASSERT_EQ(s.init(), 0);
  std::vector<RenderedFace> faces;
  for (int32_t k = 0; k < 4; ++k) faces.push_back(faceAt(80.0f + 150.0f * k, 240, static_cast<uint16_t>(k)));
  ASSERT_EQ(s.step(faces), 0);
  ASSERT_EQ(s.step(faces), 0);
  ASSERT_EQ(countEvents(s, 1), 4);
  // The first three faces are there to push the fourth into slot 3. Removing them does not move
  // it, and the phase under test belongs to the slot, not to the number of faces or to the face
  // id.
  for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(mienRemoveFace(id, s.ctx()), 0);
  std::vector<int32_t> full;
  while (s.frames() < 100) {
    // Read before the step, the count of frames so far is also the number of the frame about to
    // run, as numbering starts at 0. Read after the step it would be one too high.
    int32_t frame = s.frames();
    ASSERT_EQ(s.step({faces[3]}, false), 0);
    FaceResult r = s.result(4);
    ASSERT_EQ(r.status, 1) << frame;
    if (r.flags & 1u) full.push_back(frame);
  }
  // Its first update at frame 1 or later (while started), then its phase 9.
  std::vector<int32_t> periodic;
  // The update that a newly started face gets depends on how many others wait with it, not on its
  // phase. Dropping the first frames leaves the periodic ones: 9, then 9 + 30 = 39, 69 and 99, the
  // last frame of the loop.
  for (int32_t f : full) {
    if (f > 5) periodic.push_back(f);
  }
  EXPECT_EQ(periodic, (std::vector<int32_t>{9, 39, 69, 99}));
}

TEST_F(FrameCycleTest, AFaceLostAtFrame100IsReportedLostUntil115AndDroppedAt116) {
  MienConfig c = mien_testing::defaultConfig();
  c.fullUpdatePeriod = 50;  // the only slot is due at frames 50, 100, ...
  TrackerScene s(320, 240, 1, c);
  ASSERT_EQ(s.init(), 0);
  RenderedFace face = faceAt(150, 120);
  while (s.frames() < 100) ASSERT_EQ(s.step({face}, s.frames() < 2), 0);
  ASSERT_EQ(s.result(1).status, 1);
  // From frame 100 every full update fails; the face stays in view, so its
  // shape still follows, but only a full update could make it tracked again.
  mienbaseStandInFailAfter(MIENBASE_CALL_DETECT_IN_REGION, 0);
  // Frame 100 is the first failure and has age 0, so the loop covers ages 0 to 15. Throughout them
  // the face is reported as lost with confidence 0, and callback 4 fires once, not on each lost
  // frame.
  while (s.frames() <= 115) {
    int32_t frame = s.frames();
    ASSERT_EQ(s.step({face}, false), 0);
    FaceResult r = s.result(1);
    EXPECT_EQ(r.status, 2) << frame;
    EXPECT_EQ(r.confidence, 0.0f) << frame;
  }
  EXPECT_EQ(countEvents(s, 4), 1);
  EXPECT_EQ(countEvents(s, 3), 0);
  // Age 116 - 100 = 16 is the first one past the limit. The track is freed within this call, so
  // the query right after it no longer finds the face and callback 3 carries this frame's number.
  ASSERT_EQ(s.step({face}, false), 0);  // frame 116
  EXPECT_EQ(s.result(1).status, -1);
  ASSERT_EQ(countEvents(s, 3), 1);
  EXPECT_EQ(s.events.back().frame, 116);
  EXPECT_EQ(s.events.back().faceId, 1);
}

// A scene with a full update every frame, tracking face as face 1.
std::unique_ptr<TrackerScene> updatingEveryFrame(int32_t maxFaces, const RenderedFace& face) {
  MienConfig c = mien_testing::defaultConfig();
  c.fullUpdatePeriod = 1;
  // The scene is returned through a pointer, so its address stays the same for as long as the test
  // uses it. The checks in this function are EXPECT and not ASSERT because GoogleTest's ASSERT
  // macros return without a value, which a function with a result does not allow.
  auto s = std::make_unique<TrackerScene>(320, 240, maxFaces, c);
  EXPECT_EQ(s->init(), 0);
  for (int32_t f = 0; f < 4; ++f) EXPECT_EQ(s->step({face}, f < 2), 0);
  EXPECT_EQ(s->result(1).status, 1);
  return s;
}

TEST_F(FrameCycleTest, FullUpdatesWithoutFourLandmarksOrWithARejectedVerdict) {
  RenderedFace face = faceAt(150, 120);
  std::unique_ptr<TrackerScene> scene = updatingEveryFrame(2, face);
  TrackerScene& s = *scene;
  // Three landmarks: a tracking face is confirmed with the new box, no fit.
  mienbaseStandInSetReportedCount(MIENBASE_CALL_LANDMARKS, 3);
  // The count is taken after the set-up, whose updates already fitted shapes. The checks below
  // compare with it: unchanged after the update with three landmarks, one higher after the
  // rejected verdict.
  uint64_t fits = mienbaseStandInCallCount(MIENBASE_CALL_FIT_SHAPE);
  face.centerX += 3;
  ASSERT_EQ(s.step({face}, false), 0);
  FaceResult r = s.result(1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.flags & 1u, 0u);
  EXPECT_EQ(mienbaseStandInCallCount(MIENBASE_CALL_FIT_SHAPE), fits);
  EXPECT_NEAR(r.centerX, face.centerX, 2.0f);  // the old shape still follows the face
  mienbaseStandInSetReportedCount(MIENBASE_CALL_LANDMARKS, -1);
  // A rejected verdict: confirmed and fitted, but not verified.
  mienbaseStandInForceVerdict(0);
  ASSERT_EQ(s.step({face}, false), 0);
  r = s.result(1);
  EXPECT_EQ(r.status, 1);
  // Bit 2 alone: the shape was fitted anew, but the landmarks failed verification. A rejected
  // verdict thus lowers the quality reported and does not cost the face its track.
  EXPECT_EQ(r.flags, 2u);
  EXPECT_EQ(mienbaseStandInCallCount(MIENBASE_CALL_FIT_SHAPE), fits + 1);
  mienbaseStandInForceVerdict(-1);
  // A new face whose first full update finds three landmarks is removed.
  mienbaseStandInSetReportedCount(MIENBASE_CALL_LANDMARKS, 3);
  RenderedFace other = faceAt(60, 120, 0x0F0F);
  for (int32_t f = 0; f < 4; ++f) ASSERT_EQ(s.step({face, other}), 0);
  int32_t removed = 0;
  // The test asks for at least one removal because the face stays in view: after a removal a later
  // detection may announce it again under the next id, and that track can fail in the same way.
  // Face 1 meets the same three landmarks but survives them, since it was tracking already.
  for (const TrackerEvent& e : s.events) removed += e.callback == 3 && e.faceId >= 2;
  EXPECT_GE(removed, 1);
  EXPECT_EQ(s.result(1).status, 1);
}

TEST_F(FrameCycleTest, TheFrameCounterWrapsWithoutDroppingALostFaceEarly) {
  RenderedFace face = faceAt(150, 120);
  std::unique_ptr<TrackerScene> scene = updatingEveryFrame(1, face);
  TrackerScene& s = *scene;
  MienContext* context = contextOf(s.ctx());
  // Writes the counter directly, as reaching this value by tracking would take about two billion
  // frames. The period of 1 makes a full update due in the very next frame, so the face is lost
  // exactly at this count.
  context->frame = 0x7FFFFFFA;
  mienbaseStandInFailAfter(MIENBASE_CALL_DETECT_IN_REGION, 0);  // lost from 0x7FFFFFFA on
  std::vector<int32_t> counters;
  // Six of these frames run before the wrap, 0x7FFFFFFA to 0x7FFFFFFF with ages 0 to 5, and ten
  // after it, 0 to 9 with ages 6 to 15. A plain signed comparison of the two counters would get
  // the age wrong from the seventh frame on.
  for (int32_t k = 0; k < 16; ++k) {
    counters.push_back(context->frame);
    ASSERT_EQ(s.step({face}, false), 0);
    EXPECT_EQ(s.result(1).status, 2) << k;  // 0x7FFFFFFA .. 9: ages 0 .. 15
  }
  EXPECT_EQ(counters[5], 0x7FFFFFFF);
  EXPECT_EQ(counters[6], 0);  // wrapped, never negative
  ASSERT_EQ(s.step({face}, false), 0);  // frame 10: age 16
  EXPECT_EQ(s.result(1).status, -1);
  EXPECT_EQ(countEvents(s, 3), 1);
}

TEST_F(FrameCycleTest, ALostFaceWhoseShapeKeepsFailingIsDroppedOnceItsMissesPass15) {
  MienConfig c = mien_testing::defaultConfig();
  c.lostLimit = 15;
  TrackerScene s(320, 240, 2, c);
  ASSERT_EQ(s.init(), 0);
  RenderedFace face = faceAt(150, 120);
  for (int32_t f = 0; f < 10; ++f) ASSERT_EQ(s.step({face}, f < 2), 0);
  ASSERT_EQ(s.result(1).status, 1);
  int32_t gone = s.frames();
  // The frames are empty, so the shape evaluation fails too and a miss is added in each one. The
  // bound of 30 ends the loop if the face is never dropped, and the event counts below then fail.
  for (int32_t f = 0; f < 30 && s.result(1).status != -1; ++f) ASSERT_EQ(s.step({}, false), 0);
  ASSERT_EQ(countEvents(s, 4), 1);
  ASSERT_EQ(countEvents(s, 3), 1);
  int32_t lostAt = -1, droppedAt = -1;
  for (const TrackerEvent& e : s.events) {
    if (e.callback == 4) lostAt = e.frame;
    if (e.callback == 3) droppedAt = e.frame;
  }
  EXPECT_EQ(lostAt, gone);
  // The first miss falls in frame 10 and the sixteenth in frame 25, where the count passes
  // lostLimit. The rule on the age of the loss would act at age 16, one frame later, so this frame
  // shows that it was the miss count that dropped the face.
  EXPECT_EQ(droppedAt, gone + 15);  // the sixteenth miss
}

TEST_F(FrameCycleTest, AFaceLostAndBackWithinTwoFramesFiresFourThenFive) {
  TrackerScene s(320, 240, 2);
  ASSERT_EQ(s.init(), 0);
  RenderedFace face = faceAt(150, 120);
  for (int32_t f = 0; f < 5; ++f) ASSERT_EQ(s.step({face}, f < 2), 0);
  // One frame without the face is enough to report it lost, and the track is kept. The next frame
  // brings it back under the same id without a new detection, since detection is off in both
  // steps.
  ASSERT_EQ(s.step({}, false), 0);
  EXPECT_EQ(s.result(1).status, 2);
  ASSERT_EQ(s.step({face}, false), 0);
  EXPECT_EQ(s.result(1).status, 1);
  std::vector<int32_t> order;
  for (const TrackerEvent& e : s.events) {
    if (e.callback >= 3) order.push_back(e.callback);
  }
  EXPECT_EQ(order, (std::vector<int32_t>{4, 5}));
  EXPECT_EQ(mienStartTracking(1, s.ctx()), MIEN_ERROR_NO_CURRENT_DETECTION);
}

TEST_F(FrameCycleTest, StartingAnIdThatALostFaceCarriesIsRefused) {
  TrackerScene s(320, 240, 3);
  ASSERT_EQ(s.init(), 0);
  RenderedFace a = faceAt(70, 120, 0x1111), b = faceAt(240, 120, 0x2222);
  for (int32_t f = 0; f < 4; ++f) ASSERT_EQ(s.step({a}, f < 2), 0);
  ASSERT_EQ(s.step({}, false), 0);
  ASSERT_EQ(s.result(1).status, 2);
  // The scene starts an announced face under nextFaceId, so this makes it ask for an id that is
  // still in use. An id stays taken while its track is lost, not just while it is tracked.
  s.nextFaceId = 1;  // the next detection is started as face 1 again
  size_t announced = s.events.size();
  // The hand-over first delivers the stale frame it held, then b.
  for (int32_t f = 0; f < 6 && countEvents(s, 1) < 2; ++f) ASSERT_EQ(s.step({b}), 0);
  ASSERT_EQ(countEvents(s, 1), 2);
  EXPECT_GT(s.events.size(), announced);
  EXPECT_EQ(s.startStatus, MIEN_ERROR_INVALID_ARGUMENT);
  // The refused start must leave the lost track as it was. The loop runs at most six frames, well
  // inside the sixteen after which the age of the loss would drop it.
  EXPECT_EQ(s.result(1).status, 2);
}

TEST_F(FrameCycleTest, ResetFreesEveryTrackWithoutCallbacksAndRestartsTheCounter) {
  TrackerScene s(320, 240, 3);
  ASSERT_EQ(s.init(), 0);
  std::vector<RenderedFace> faces = {faceAt(70, 120, 0x1111), faceAt(240, 120, 0x2222)};
  for (int32_t f = 0; f < 6; ++f) ASSERT_EQ(s.step(faces, f < 2), 0);
  ASSERT_EQ(s.result(2).status, 1);
  size_t before = s.events.size();
  // Unlike mienRemoveFace, a reset does not fire callback 3. A caller that keeps its own list of
  // faces has to clear it when it calls this, as no event will tell it that the faces are gone.
  ASSERT_EQ(mienReset(0, s.ctx()), 0);
  EXPECT_EQ(s.events.size(), before);
  EXPECT_EQ(s.result(1).status, -1);
  EXPECT_EQ(s.result(2).status, -1);
  EXPECT_EQ(contextOf(s.ctx())->frame, 0);
  for (int32_t f = 0; f < 3; ++f) ASSERT_EQ(s.step(faces), 0);
  EXPECT_EQ(s.result(3).status, 1);  // found and started again
}

TEST_F(FrameCycleTest, RemoveFaceFiresCallbackThreeAndUnbindsItsUser) {
  TrackerScene s(320, 240, 2);
  ASSERT_EQ(s.init(), 0);
  RenderedFace face = faceAt(150, 120, 0x4321);
  // The drawn face and the registered user share the code 0x4321, which is what lets
  // identification match them. The loops below give it up to 12 frames and stop as soon as the
  // face is bound.
  std::vector<uint8_t> area = mien_testing::userAreaOfCode(0x4321);
  ASSERT_EQ(mienRegisterUser(8, area.data(), 16640, s.ctx()), 0);
  for (int32_t f = 0; f < 12 && mienGetFaceUserId(1, s.ctx()) != 8; ++f) ASSERT_EQ(s.step({face}, f < 2), 0);
  ASSERT_EQ(mienGetFaceUserId(1, s.ctx()), 8);
  EXPECT_EQ(mienGetUserFaceId(8, s.ctx()), 1);
  EXPECT_EQ(s.result(1).userId, 8);
  ASSERT_EQ(countEvents(s, 2), 1);
  ASSERT_EQ(mienRemoveFace(1, s.ctx()), 0);
  ASSERT_EQ(countEvents(s, 3), 1);
  EXPECT_EQ(s.events.back().faceId, 1);
  // Callback 3 still names user 8 although the binding is cleared by the same removal, so the
  // receiver learns who the face was. After the call neither direction of the binding may be left:
  // the query by user finds nothing and the user's record holds -1.
  EXPECT_EQ(s.events.back().userId, 8);
  EXPECT_EQ(mienGetUserFaceId(8, s.ctx()), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(contextOf(s.ctx())->identification.users[0].boundFaceId, -1);
  EXPECT_EQ(mienRemoveFace(1, s.ctx()), MIEN_ERROR_NOT_FOUND);
  // Unregistering a bound user unbinds its face.
  s.nextFaceId = 2;
  for (int32_t f = 0; f < 12 && mienGetFaceUserId(2, s.ctx()) != 8; ++f) ASSERT_EQ(s.step({face}), 0);
  ASSERT_EQ(mienGetFaceUserId(2, s.ctx()), 8);
  ASSERT_EQ(mienUnregisterUser(8, s.ctx()), 0);
  // The face keeps its track when its user is unregistered, so the answer is -1 for nobody and not
  // an error. Error codes lie below -1, which keeps the two apart.
  EXPECT_EQ(mienGetFaceUserId(2, s.ctx()), -1);
}

TEST_F(FrameCycleTest, RemovingBySlotFiresCallbackThreeAndUnbindsItsUser) {
  TrackerScene s(320, 240, 3);
  ASSERT_EQ(s.init(), 0);
  MienContext* c = contextOf(s.ctx());
  RenderedFace face = faceAt(150, 120, 0x2468);
  std::vector<uint8_t> area = mien_testing::userAreaOfCode(0x2468);
  ASSERT_EQ(mienRegisterUser(5, area.data(), 16640, s.ctx()), 0);
  for (int32_t f = 0; f < 12 && mienGetFaceUserId(1, s.ctx()) != 5; ++f) ASSERT_EQ(s.step({face}, f < 2), 0);
  ASSERT_EQ(mienGetFaceUserId(1, s.ctx()), 5);
  const int32_t slot = trackSlotOf(*c, 1);
  ASSERT_GE(slot, 0);
  size_t events = s.events.size();
  // Slots outside the context, and free slots, are refused without a callback.
  for (int32_t bad : {-1, 3, INT32_MIN, INT32_MAX}) EXPECT_EQ(removeTrackAt(c, bad), MIEN_ERROR_INVALID_ARGUMENT) << bad;
  // One face is tracked, so whichever of slots 0 and 1 it does not hold is free. A free slot is a
  // different case from a slot outside the range and has its own code.
  EXPECT_EQ(removeTrackAt(c, slot == 0 ? 1 : 0), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(s.events.size(), events);

  ASSERT_EQ(removeTrackAt(c, slot), 0);
  ASSERT_EQ(s.events.size(), events + 1);
  EXPECT_EQ(s.events.back().callback, 3);
  EXPECT_EQ(s.events.back().faceId, 1);
  EXPECT_EQ(s.events.back().userId, 5);
  EXPECT_EQ(c->tracks[slot].state, kTrackFree);
  EXPECT_EQ(c->tracks[slot].faceId, -1);
  EXPECT_EQ(c->identification.users[0].boundFaceId, -1);
  EXPECT_EQ(mienGetFaceUserId(1, s.ctx()), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(removeTrackAt(c, slot), MIEN_ERROR_NOT_FOUND);
  // The tracker carries on: the face is found again and bound anew.
  s.nextFaceId = 2;
  for (int32_t f = 0; f < 14 && mienGetFaceUserId(2, s.ctx()) != 5; ++f) ASSERT_EQ(s.step({face}), 0);
  EXPECT_EQ(mienGetFaceUserId(2, s.ctx()), 5);
}

// Destroying a module releases nothing: every byte of its record stays, and a
// new initialisation of the block works as before.
TEST_F(FrameCycleTest, DestroyingTheModulesChangesNothing) {
  TrackerScene s(320, 240, 2);
  ASSERT_EQ(s.init(), 0);
  std::vector<RenderedFace> faces = {faceAt(150, 120, 0x1357)};
  for (int32_t f = 0; f < 3; ++f) ASSERT_EQ(s.step(faces, f < 2), 0);
  ASSERT_EQ(mienTerm(s.ctx()), 0);
  MienContext* c = contextOf(s.ctx());
  // The snapshot is taken after mienTerm, so that what mienTerm writes is not counted against the
  // destroy functions. It covers the context record itself, tracks included, and not the rest of
  // the block.
  std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(c),
                              reinterpret_cast<const uint8_t*>(c) + sizeof(*c));
  destroyDetectionExchange(&c->exchange);
  destroyLandmarks(&c->landmarks);
  destroyShape(&c->shape);
  destroyIdentification(&c->identification);
  destroyAttributes(&c->attributes);
  destroyScheduler(&c->scheduler);
  for (int32_t i = 0; i < c->maxFaces; ++i) {
    destroyTrackIdentity(&c->tracks[i].identity);
    destroyTrackBox(&c->tracks[i].box);
    destroyTrackShape(&c->tracks[i]);
  }
  EXPECT_EQ(std::memcmp(before.data(), c, sizeof(*c)), 0);
  // Initialises the same block again after the destroy calls. The scene goes on numbering its
  // faces, so the one started now is nextFaceId - 1 and not face 1.
  ASSERT_EQ(s.init(), 0);
  for (int32_t f = 0; f < 3; ++f) ASSERT_EQ(s.step(faces, f < 2), 0);
  EXPECT_EQ(s.result(s.nextFaceId - 1).status, 1);
}

// ---- Re-entrance ----------------------------------------------------------------

TEST_F(FrameCycleTest, GuardedExportsInsideEveryCallbackAreRefusedAndTheFrameCompletes) {
  TrackerScene s(320, 240, 2);
  ASSERT_EQ(s.init(), 0);
  MienConfig c = mien_testing::defaultConfig();
  std::vector<uint8_t> area = mien_testing::userAreaOfCode(0x4321);
  ASSERT_EQ(mienRegisterUser(8, area.data(), 16640, s.ctx()), 0);
  std::vector<uint8_t> image(320 * 240, 0);
  // One record per callback with the status of each export called inside it. They are gathered
  // first and checked after the frames have run, so the order of the callbacks can be compared as
  // a whole.
  struct Seen {
    int32_t callback, init, term, reset, track, remove, unregister, addFeature, query, registerUser;
  };
  std::vector<Seen> seen;
  s.inside = [&](int32_t callback, int32_t faceId, int32_t, const void*, uint32_t) {
    Seen x{};
    x.callback = callback;
    // The size passed is far larger than needed, so the refusal cannot come from a block that is
    // too small. It has to come from the running callback, as init over the live block would
    // destroy the state that the frame is still using.
    x.init = mienInit(320, 240, 320, 2, s.mutex(), &c, s.ctx(), 1 << 30);
    x.term = mienTerm(s.ctx());
    x.reset = mienReset(1, s.ctx());
    x.track = mienTrack(image.data(), s.ctx());
    // Removal is the one guarded export that callback 1 permits. Id 99 is carried by no track, so
    // the not-found error proves that the call got past the guard without disturbing the frame. In
    // the other callbacks the real face id is passed and has to be refused.
    x.remove = mienRemoveFace(callback == 1 ? 99 : faceId, s.ctx());
    x.unregister = mienUnregisterUser(8, s.ctx());
    x.addFeature = mienAddUserFeature(8, area.data(), 1040, s.ctx());
    FaceResult r;
    x.query = mienGetFaceResult(faceId < 0 ? 0 : faceId, &r, s.ctx());
    // Registering is tried in callback 2 alone; elsewhere the field is set to 0, so the common
    // check below passes without saying anything about those callbacks.
    x.registerUser = callback == 2 ? mienRegisterUser(20, area.data(), 1040, s.ctx()) : 0;
    seen.push_back(x);
    return true;
  };
  RenderedFace face = faceAt(150, 120, 0x4321);
  for (int32_t f = 0; f < 10; ++f) ASSERT_EQ(s.step({face}, f < 2), 0);  // 1 and 2
  ASSERT_EQ(s.step({}, false), 0);                                        // 4
  ASSERT_EQ(s.step({face}, false), 0);                                    // 5
  ASSERT_EQ(mienRemoveFace(1, s.ctx()), 0);                               // 3
  std::vector<int32_t> callbacks;
  for (const Seen& x : seen) {
    callbacks.push_back(x.callback);
    EXPECT_EQ(x.init, MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_EQ(x.term, MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_EQ(x.reset, MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_EQ(x.track, MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_EQ(x.remove, x.callback == 1 ? MIEN_ERROR_NOT_FOUND : MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_EQ(x.unregister, MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_EQ(x.addFeature, MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_NE(x.query, MIEN_ERROR_INVALID_CONTEXT) << x.callback;
    EXPECT_EQ(x.registerUser, 0) << x.callback;
  }
  // Each callback fires once and in this order, even though every one of them tried to reset, end
  // or re-enter the tracker. A refused call that had changed state would show up as a missing,
  // repeated or displaced event.
  EXPECT_EQ(callbacks, (std::vector<int32_t>{1, 2, 4, 5, 3}));
  EXPECT_EQ(s.startStatus, 0);  // callback 1 started the face
  EXPECT_EQ(mienGetUserFaceId(8, s.ctx()), MIEN_ERROR_NOT_FOUND);  // unbound by the removal
  const void* data = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(mienGetUserFeature(20, &data, &size, s.ctx()), 0);  // registered inside callback 2
  // The context still works: the face is found and started again.
  for (int32_t f = 0; f < 6 && s.result(2).status != 1; ++f) ASSERT_EQ(s.step({face}), 0);
  EXPECT_EQ(s.result(2).status, 1);
}

// ---- Heap -------------------------------------------------------------------------

TEST_F(FrameCycleTest, InitSteadyFramesAndDetectionUseNoHeap) {
  // If the heap functions were not wrapped, the counter would stay at 0 and the test would pass
  // without measuring anything.
  ASSERT_TRUE(testing_support::heapCallsAreWrapped());
  TrackerScene s(640, 480, 4);
  std::vector<RenderedFace> faces = {faceAt(100, 200, 0x1111), faceAt(320, 200, 0x2222), faceAt(540, 200, 0x3333)};
  {
    // The counter's scope holds mienInit alone. The scene was built before it, because its own
    // vectors allocate.
    testing_support::HeapCallCounter counter;
    ASSERT_EQ(s.init(), 0);
    EXPECT_EQ(counter.calls(), 0);
  }
  // Two of the faces are registered users (one bit off: 93.75, so they keep
  // learning), the third is declared unrecognised: every kind of
  // identification work falls into the counted frames.
  std::vector<uint8_t> a = mien_testing::userAreaOfCode(platform::flipCodeBits(0x1111, 1));
  std::vector<uint8_t> b = mien_testing::userAreaOfCode(platform::flipCodeBits(0x2222, 1));
  ASSERT_EQ(mienRegisterUser(1, a.data(), 16640, s.ctx()), 0);
  ASSERT_EQ(mienRegisterUser(2, b.data(), 16640, s.ctx()), 0);
  // Full updates are given to one face per frame, so the three faces started in the second step
  // get theirs in steps 2, 3 and 4. The fifth step leaves all of them tracked before counting
  // begins.
  for (int32_t f = 0; f < 5; ++f) ASSERT_EQ(s.step(faces), 0);
  ASSERT_EQ(s.result(3).status, 1);
  ASSERT_EQ(countEvents(s, 2), 0);  // nobody bound or declared yet
  // The scene records callbacks in this vector while mienTrack runs, inside the counted region.
  // Without the reserved space its growth would be charged to the tracker.
  s.events.reserve(1000);
  int64_t calls = 0;
  for (int32_t f = 0; f < 100; ++f) {
    // A face's turn comes every third frame, so the parity of f alternates from one turn to the
    // next: face 0 goes up at f = 0, down at f = 3, up at f = 6. It moves but never drifts away
    // from its place.
    faces[f % 3].centerY += (f % 2) ? 2.0f : -2.0f;
    s.frame.clear();
    for (const auto& face : faces) s.frame.draw(face);
    testing_support::HeapCallCounter counter;
    ASSERT_EQ(mienTrack(s.frame.pixels.data(), s.ctx()), 0);
    // The status is not checked, since having no new frame to work on is a normal answer. What
    // matters here is that detection makes no heap calls either.
    mienDetect(s.mutex(), s.ctx());
    calls += counter.calls();
  }
  EXPECT_EQ(calls, 0);
  for (int32_t id = 1; id <= 3; ++id) EXPECT_EQ(s.result(id).status, 1) << id;
  EXPECT_EQ(mienGetUserFaceId(1, s.ctx()), 1);
  EXPECT_EQ(mienGetUserFaceId(2, s.ctx()), 2);
  EXPECT_EQ(s.result(3).userId, -1);
  // Two bindings and one declaration that face 3 is unrecognised. All of them fall after the check
  // that none had happened yet, hence inside the counted frames.
  EXPECT_GE(countEvents(s, 2), 3);
}

// ---- Two threads ------------------------------------------------------------------

// Term and a new init over a live block both wait while the latch holds a
// detection that runs on the block, and no detection starts afterwards.
TEST_F(FrameCycleTest, TermAndInitWaitForAHeldDetection) {
  for (bool term : {true, false}) {
    TrackerScene s(320, 240, 2);
    ASSERT_EQ(s.init(), 0);
    testing_support::Deadline deadline(std::chrono::seconds(60), "held detection");
    RenderedFace face = faceAt(150, 120);
    // Posts a frame without running the detection, so there is work waiting for the detector
    // thread to pick up.
    ASSERT_EQ(s.step({face}, false), 0);  // posted
    mienbaseStandInHoldDetections(1);
    std::thread detector([&] { EXPECT_EQ(mienDetect(s.mutex(), s.ctx()), 0); });
    // Waits until the detector is held inside the library call. Otherwise the stopper could run
    // before the detection began and return at once, with nothing to wait for.
    ASSERT_TRUE(testing_support::eventually([] { return mienbaseStandInDetectionsWaiting() == 1; }));
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      EXPECT_EQ(term ? mienTerm(s.ctx()) : s.init(), 0);
      returned = true;
    });
    // Gives the stopper time to return too early, if it is going to. On a slow machine the thread
    // may not even have begun by then, but that cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << (term ? "term" : "init");
    // The latch must be released before the joins: the stopper waits for the detection and the
    // detection waits for the latch.
    mienbaseStandInHoldDetections(0);
    stopper.join();
    detector.join();
    uint64_t ran = mienbaseStandInCallCount(MIENBASE_CALL_DETECT);
    // After mienTerm the call reports the missing context; after the new init it returns 0. The
    // call count shows that neither case ran a detection, so the frame posted before the restart
    // was not carried over.
    EXPECT_EQ(mienDetect(s.mutex(), s.ctx()), term ? MIEN_ERROR_NOT_INITIALIZED : 0);
    EXPECT_EQ(mienbaseStandInCallCount(MIENBASE_CALL_DETECT), ran);
    // Clears the latch and the counters so that the second pass, with init in place of term,
    // starts like the first.
    mienbaseStandInReset();
  }
}

TEST_F(FrameCycleTest, TrackingAndDetectionThreadsWithTermAndInitAtRandomPoints) {
  const uint32_t frames = testing_support::stressCount(3000);
  // A fixed seed makes the restarts fall on the same frames in each run. How the two threads
  // interleave still varies.
  platform::crtSrand(31);
  TrackerScene s(320, 240, 3);
  ASSERT_EQ(s.init(), 0);
  testing_support::Deadline deadline(std::chrono::seconds(300), "mien two threads");
  std::atomic<bool> finished{false};
  std::thread detector([&] {
    while (!finished.load()) {
      int32_t status = mienDetect(s.mutex(), s.ctx());
      // All four are normal for a detector that does not know when the other thread restarts the
      // context. An argument or context error would mean it had seen the block half ended or half
      // initialised.
      EXPECT_TRUE(status == 0 || status == MIEN_ERROR_NO_NEW_FRAME || status == MIEN_ERROR_TERMINATED ||
                  status == MIEN_ERROR_NOT_INITIALIZED)
          << status;
      if (status != 0) std::this_thread::yield();
    }
  });
  std::vector<RenderedFace> faces = {faceAt(70, 120, 0x1111), faceAt(240, 120, 0x2222)};
  uint32_t restarts = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    // The faces take turns to move, each stepping from y = 117 to 123 one pixel at a time and then
    // back to 117. Their frames keep changing while they stay well inside the picture.
    faces[f % 2].centerY = 120.0f + static_cast<float>((f / 2) % 7) - 3.0f;
    if (platform::crtRand() % 200 == 0) {
      ASSERT_EQ(mienTerm(s.ctx()), 0);
      // No detection runs on the block from here until the next init.
      uint64_t ran = mienbaseStandInCallCount(MIENBASE_CALL_DETECT);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      EXPECT_EQ(mienbaseStandInCallCount(MIENBASE_CALL_DETECT), ran);
      ASSERT_EQ(s.init(), 0);
      ++restarts;
    } else if (platform::crtRand() % 300 == 0) {
      ASSERT_EQ(s.init(), 0);  // init over a live block: waits for a running detection
      ++restarts;
    }
    // Posts and tracks without detecting, because detection belongs to the other thread here. That
    // thread and this one share the block through the hand-over.
    ASSERT_EQ(s.step(faces, false), 0);
  }
  finished = true;
  detector.join();
  // The two last checks guard against an empty run: at least one restart must have happened and at
  // least one detection must have made its way from the detector thread to callback 1.
  EXPECT_GT(restarts, 0u);
  EXPECT_GT(countEvents(s, 1), 0);
}

}  // namespace
}  // namespace mien
