/*
 * Tests the detector through its public calls, and looks into the session where a call alone
 * cannot show the state. The first tests cover the order of calls, the region grid, the score
 * threshold, the result tables and failing allocations. The later ones draw frames that show known
 * models at known places and compare the detector with a recognition context run on the same
 * frame. Such comparisons seed the C random generator alike before both runs, because they expect
 * exactly equal numbers.
 */
#include "vizar/targets/detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "testing/recognition_scene.h"
#include "testing/test_database.h"
#include "vizar/features/recognition_context.h"
#include "vizar/features/recognition_database.h"
#include "vizar/targets/testing/detector_fixture.h"
#include "vizar/targets/testing/test_target_model.h"

namespace vizar {
namespace {

using testing_support::Bytes;
using testing_support::Pixels;
using testing_support::registerDatabaseBytes;

constexpr int32_t kFrameW = 1280, kFrameH = 800;

// Options other than the model count and the seed keep the builder's defaults.
Bytes smallDatabase(int32_t models, uint32_t seed) {
  testing_support::TestDatabaseOptions o;
  o.modelCount = models;
  o.seed = seed;
  return testing_support::writeTestDatabase(o);
}

// Built once and shared. Registering the same bytes again gives a separate entry, which is how one
// test gets four databases.
const Bytes& threeModels() {
  static const Bytes bytes = smallDatabase(3, 1);
  return bytes;
}

// More models than the ten records a database may have, so the cap takes effect.
const Bytes& twentyFiveModels() {
  static const Bytes bytes = smallDatabase(25, 2);
  return bytes;
}

// A failed registration is reported without ending the test. The identifier starts at 0, a value
// that activation refuses.
uint32_t registerOrFail(const Bytes& file) {
  uint32_t id = 0;
  EXPECT_EQ(registerDatabaseBytes(file, &id), VIZAR_OK);
  return id;
}

int32_t activate(uint32_t id) { return vizarDetectorActivateDatabase(static_cast<int32_t>(id)); }
int32_t deactivate(uint32_t id) { return vizarDetectorDeactivateDatabase(static_cast<int32_t>(id)); }

// Null while the detector is stopped. It reads the module without the detector lock, so use it
// only when no other thread is processing a frame or stopping.
DetectionSession* session() { return detectorContext()->module->session; }

using DetectorStates = testing_support::LibraryFixture;

// Walks one library through its states in order: nothing active, databases active, started,
// stopped, detector gone, library ended. Each step depends on what the earlier ones left active or
// registered.
TEST_F(DetectorStates, StateTable) {
  // A uniform picture: calls that succeed on it are expected to find nothing.
  const Pixels flat(static_cast<size_t>(kFrameW) * kFrameH, 128);
  DetectionResult result;
  EXPECT_EQ(vizarDetectorStart(), VIZAR_ERROR_NO_ACTIVE_DATABASE);
  EXPECT_EQ(vizarDetectorStop(), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), nullptr), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarDetectorGetResults(&result, 1), VIZAR_ERROR_NOT_STARTED);
  // These arguments could be answered with a session; the missing session is reported before the
  // registry is asked.
  EXPECT_EQ(vizarDetectorGetResult(&result, 1, 0), VIZAR_ERROR_NOT_STARTED);
  EXPECT_EQ(vizarDetectorResetResults(), VIZAR_ERROR_NOT_STARTED);

  uint32_t db[4];
  for (uint32_t& id : db) id = registerOrFail(threeModels());
  uint32_t target = 0;
  const Bytes model = testing_support::writeTestModel({});
  testing_support::MemorySource modelBytes(model);
  const ::ReadSource modelSource = testing_support::publicSource(modelBytes);
  // A registered entry that is not a database, so its identifier passes the look-up and only the
  // kind can be wrong.
  ASSERT_EQ(vizarTargetRegisterFromModel(&target, &modelSource), VIZAR_OK);

  EXPECT_EQ(vizarDetectorActivateDatabase(0), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorActivateDatabase(-3), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(activate(target), VIZAR_ERROR_INVALID_ARGUMENT);
  // The entry is not in the active list, and its kind decides between a wrong argument and a
  // database that is merely not attached.
  EXPECT_EQ(deactivate(target), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(activate(db[0]), VIZAR_OK);
  EXPECT_EQ(activate(db[0]), VIZAR_ERROR_ATTACHED);
  EXPECT_EQ(activate(db[1]), VIZAR_OK);
  EXPECT_EQ(activate(db[2]), VIZAR_OK);
  // A fourth distinct database meets the limit of three.
  EXPECT_EQ(activate(db[3]), VIZAR_ERROR_LIMIT_REACHED);
  EXPECT_EQ(deactivate(db[3]), VIZAR_ERROR_NOT_ATTACHED);
  EXPECT_EQ(deactivate(db[2]), VIZAR_OK);
  // Activation keeps a reference; pins of the queries do not stay.
  EXPECT_EQ(libraryContext()->registry.find(db[0])->entry->refCount, 1u);

  EXPECT_EQ(vizarDetectorStart(), VIZAR_OK);
  EXPECT_EQ(vizarDetectorStart(), VIZAR_ERROR_ALREADY_STARTED);
  // The session copied the list when it started, so neither call may change the list until the
  // stop, whether or not a slot is free.
  EXPECT_EQ(activate(db[2]), VIZAR_ERROR_RUNNING);
  EXPECT_EQ(deactivate(db[0]), VIZAR_ERROR_RUNNING);
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), nullptr), 0);
  EXPECT_EQ(vizarDetectorGetResults(&result, 10), 0);
  EXPECT_EQ(vizarDetectorStop(), VIZAR_OK);
  EXPECT_EQ(deactivate(db[0]), VIZAR_OK);
  EXPECT_EQ(deactivate(db[0]), VIZAR_ERROR_NOT_ATTACHED);
  EXPECT_EQ(libraryContext()->registry.find(db[0])->entry->refCount, 0u);

  // Term with a database active changes nothing: the detector still works.
  ASSERT_EQ(vizarTargetUnregister(static_cast<int32_t>(target)), VIZAR_OK);
  // db[1] is still in the active list, so the detector refuses before its entry is touched.
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_EMPTY);
  EXPECT_EQ(vizarDetectorStart(), VIZAR_OK);
  EXPECT_EQ(vizarDetectorStop(), VIZAR_OK);
  EXPECT_EQ(deactivate(db[1]), VIZAR_OK);

  // Deactivated but registered: term ends in the degraded state, where the
  // detector is gone and the registry still answers.
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_EMPTY);
  EXPECT_EQ(detectorContext(), nullptr);
  EXPECT_EQ(vizarDetectorStart(), VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(activate(db[0]), VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(vizarDetectorGetResults(&result, 1), VIZAR_ERROR_NOT_INITIALIZED);
  // The missing detector is reported ahead of the null image, since the arguments are checked only
  // inside the module.
  EXPECT_EQ(vizarDetectorProcessImage(nullptr, nullptr), VIZAR_ERROR_NOT_INITIALIZED);
  uint32_t info[2];
  EXPECT_EQ(vizarDatabaseGetInfo(static_cast<int32_t>(db[0]), info), VIZAR_OK);
  EXPECT_EQ(info[0], 3u);
  for (uint32_t id : db) EXPECT_EQ(vizarDatabaseUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  // With the last database unregistered, the second attempt can finish what the first left open.
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

// A refused removal of the detector's entry leaves a detector that works:
// the module keeps its library.
TEST_F(DetectorStates, RefusedTeardownKeepsTheModulesLibrary) {
  const uint32_t id = registerOrFail(threeModels());
  // The detector is itself an entry of the registry, found by the identifier its context keeps.
  RegistryEntry* entry = libraryContext()->registry.find(detectorContext()->entryId)->entry;
  ++entry->refCount;  // pinned by someone: the removal refuses
  // No session exists and no database is active, so the detector's own checks pass and this status
  // comes from the entry's removal.
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_ATTACHED);
  --entry->refCount;
  ASSERT_NE(detectorContext(), nullptr);
  EXPECT_EQ(detectorContext()->module->library, libraryContext());
  EXPECT_EQ(activate(id), VIZAR_OK);
  DetectionResult result;
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  // A query without a record goes to the registry through the module's library pointer, which this
  // test guards. Of three models, index 3 is out of range, while index 2 is valid but has no
  // record before the first frame.
  EXPECT_EQ(vizarDetectorGetResult(&result, id, 3), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorGetResult(&result, id, 2), VIZAR_ERROR_NOT_ATTACHED);
}

// Checks x, y, width and height against values worked out by hand. For the first row, x runs from
// 100 to 300 and widens to 96 and 304, a width of 208; y runs from 50 to 150 and widens to 48 and
// 160, a height of 112. A start of 5000 is clamped to 1279, the last column, whose cell begins at
// 1264.
TEST(DetectorRegion, AlignsToTheGrid) {
  struct Row {
    int32_t roi[4];
    int32_t aligned[4];
  };
  const Row rows[] = {
      {{100, 50, 200, 100}, {96, 48, 208, 112}},
      {{-20, 790, 50, 50}, {0, 784, 64, 16}},
      {{96, 0, 0, 0}, {96, 0, 16, 16}},
      {{0, 0, 1280, 800}, {0, 0, 1280, 800}},
      {{5000, 5000, 10, 10}, {1264, 784, 16, 16}},
      {{INT32_MIN, INT32_MIN, 40, 40}, {0, 0, 48, 48}},
      // x + w beyond INT32_MAX: in 32 bits the sum wraps and looks small.
      {{100, 50, INT32_MAX, INT32_MAX}, {96, 48, 1184, 752}},
      {{INT32_MAX, INT32_MAX, INT32_MAX, 1}, {1264, 784, 16, 16}},
  };
  for (const Row& row : rows) {
    // No expected row holds -1, so an element left unwritten fails the comparison.
    int32_t out[4] = {-1, -1, -1, -1};
    alignRoiToGrid(kFrameW, kFrameH, out, row.roi);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(row.aligned, row.aligned + 4))
        << row.roi[0] << " " << row.roi[1] << " " << row.roi[2] << " " << row.roi[3];
  }
  int32_t whole[4];
  alignRoiToGrid(kFrameW, kFrameH, whole, nullptr);
  EXPECT_EQ(std::vector<int32_t>(whole, whole + 4), (std::vector<int32_t>{0, 0, 1280, 800}));
}

TEST_F(DetectorStates, ProcessImageChecksItsArguments) {
  ASSERT_EQ(activate(registerOrFail(threeModels())), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  const Pixels flat(static_cast<size_t>(kFrameW) * kFrameH, 90);
  // A negative size is an error, unlike a negative start, which is clamped. Width and height are
  // tried separately because either one must be enough.
  const int32_t negativeW[4] = {0, 0, -1, 10}, negativeH[4] = {0, 0, 10, -1};
  EXPECT_EQ(vizarDetectorProcessImage(nullptr, nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), negativeW), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), negativeH), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), nullptr), 0);
  EXPECT_EQ(std::vector<int32_t>(session()->region, session()->region + 4),
            (std::vector<int32_t>{0, 0, 1280, 800}));
  const int32_t roi[4] = {100, 50, 200, 100};
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), roi), 0);
  EXPECT_EQ(std::vector<int32_t>(session()->region, session()->region + 4),
            (std::vector<int32_t>{96, 48, 208, 112}));
  // Busy while another frame runs.
  detectorContext()->module->busy = 1;
  // The flag is set by hand to stand for a frame in progress, which makes the refusals repeatable
  // without a second thread.
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), nullptr), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarDetectorStop(), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarDetectorResetResults(), VIZAR_ERROR_BUSY);
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_BUSY);
  // Cleared again, because stop and term refuse as long as it is set.
  detectorContext()->module->busy = 0;
}

// Probes both sides of the threshold: 10.0 itself counts, while the nearest float below it does
// not. NaN compares false and is stored as 0; infinity passes and is kept.
TEST(DetectorRecords, ScoreOfTenIsFound) {
  struct Row {
    float score;
    uint32_t found;
    float kept;
  };
  const Row rows[] = {{10.0f, 1, 10.0f}, {25.5f, 1, 25.5f}, {std::nextafter(10.0f, 0.0f), 0, 0.0f},
                      {4.0f, 0, 0.0f},   {NAN, 0, 0.0f},    {INFINITY, 1, INFINITY},
                      {-1e38f, 0, 0.0f}};
  for (const Row& row : rows) {
    RecognitionResult r;
    r.key = 4;
    r.score = row.score;
    for (int k = 0; k < 8; ++k) r.corners[k] = static_cast<float>(k) + 0.5f;
    const DetectionRecord out = recordFromResult(r, 77);
    EXPECT_EQ(out.databaseId, 77u);
    EXPECT_EQ(out.modelIndex, 4);
    EXPECT_EQ(out.found, row.found) << row.score;
    EXPECT_EQ(out.score, row.kept) << row.score;
    // The last corner value, 7 + 0.5, arrives whether or not the model was found.
    EXPECT_EQ(out.corners[7], 7.5f);
  }
}

// Fills the published table by hand: the result exports only read it.
void publish(const std::vector<DetectionRecord>& records) {
  DetectionSession* s = session();
  // The copy below writes as many records as it is given, so a wrong count must stop here. A
  // failed ASSERT leaves only this helper; the test itself goes on.
  ASSERT_EQ(records.size(), s->capacity);
  std::copy(records.begin(), records.end(), s->published);
}

TEST_F(DetectorStates, ResultTables) {
  const uint32_t a = registerOrFail(threeModels()), b = registerOrFail(twentyFiveModels());
  ASSERT_EQ(activate(a), VIZAR_OK);
  ASSERT_EQ(activate(b), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  ASSERT_EQ(session()->capacity, 13u);  // 3 + min(25, 10)

  std::vector<DetectionRecord> records(13);
  // Records 0 to 2 belong to the first database and 3 to 12 to the second, whose model indexes
  // start again at 0. The scores fall from 100 to 88, the order that a detection leaves and
  // getResults relies on.
  for (int32_t i = 0; i < 13; ++i) {
    DetectionRecord& r = records[static_cast<size_t>(i)];
    r.databaseId = i < 3 ? a : b;
    r.modelIndex = i < 3 ? i : i - 3;
    r.found = 1;
    r.score = 100.0f - static_cast<float>(i);
    r.corners[0] = static_cast<float>(i);
  }
  publish(records);
  // One element more than the 20 asked for, all filled with a pattern, so that any write past the
  // returned ten shows.
  std::vector<DetectionResult> out(21);
  for (auto& o : out) std::memset(&o, 0xAB, sizeof o);
  EXPECT_EQ(vizarDetectorGetResults(out.data(), 20), 10);
  EXPECT_EQ(out[0].score, 100.0f);
  // Record 9 carries 100 - 9 = 91.
  EXPECT_EQ(out[9].score, 91.0f);
  EXPECT_EQ(out[9].found, 1u);
  EXPECT_EQ(out[9].corners[0].x, 9.0f);
  // A record has no value for z or the reserved fields; they are 0 because each output is cleared
  // before it is filled.
  EXPECT_EQ(out[9].corners[0].z, 0.0f);
  EXPECT_EQ(out[9].corners[3].reserved, 0u);
  EXPECT_EQ(out[9].reserved[1], 0u);
  EXPECT_EQ(out[10].databaseId, 0xABABABABu);  // nothing past the ten

  DetectionResult untouched;
  std::memset(&untouched, 0xCD, sizeof untouched);
  // Zero is a valid maximum and must leave the buffer as it was; a negative one is an error.
  EXPECT_EQ(vizarDetectorGetResults(&untouched, 0), 0);
  EXPECT_EQ(untouched.databaseId, 0xCDCDCDCDu);
  EXPECT_EQ(vizarDetectorGetResults(&untouched, -1), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorGetResults(nullptr, 5), VIZAR_ERROR_NULL_POINTER);

  // Found records stop at the first score of 0.
  records[2].found = 0;
  records[2].score = 0.0f;
  publish(records);
  // Records 3 to 12 still have positive scores, but reading ends at index 2, so two are returned.
  EXPECT_EQ(vizarDetectorGetResults(out.data(), 20), 2);

  // One model.
  DetectionResult one;
  // Model 4 of the second database is record 3 + 4 = 7, with a score of 100 - 7 = 93.
  ASSERT_EQ(vizarDetectorGetResult(&one, b, 4), VIZAR_OK);
  EXPECT_EQ(one.score, 93.0f);
  EXPECT_EQ(one.found, 1u);
  ASSERT_EQ(vizarDetectorGetResult(&one, a, 2), VIZAR_OK);  // a record that was not found
  EXPECT_EQ(one.found, 0u);
  // Index 24 is a valid model of the 25, but only indexes 0 to 9 have records here; index 25 does
  // not exist.
  EXPECT_EQ(vizarDetectorGetResult(&one, b, 24), VIZAR_ERROR_NOT_ATTACHED);  // no record
  EXPECT_EQ(vizarDetectorGetResult(&one, b, 25), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorGetResult(&one, a, 3), VIZAR_ERROR_INVALID_ARGUMENT);
  // The failed call has still filled in the identifiers it was asked for and cleared the rest.
  EXPECT_EQ(one.databaseId, a);
  EXPECT_EQ(one.modelIndex, 3);
  EXPECT_EQ(one.found, 0u);
  EXPECT_EQ(vizarDetectorGetResult(&one, a, -1), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorGetResult(&one, 0, 0), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorGetResult(&one, 0xFFFFFFFFu, 0), VIZAR_ERROR_INVALID_ARGUMENT);
  // The detector's own identifier is in the registry, yet its entry is not a database.
  EXPECT_EQ(vizarDetectorGetResult(&one, detectorContext()->entryId, 0), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorGetResult(nullptr, a, 0), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(libraryContext()->registry.find(a)->entry->refCount, 1u);  // the pins are gone

  // A reset stays a reset, also after a frame whose region the context
  // refuses (it cannot run without its frame buffers).
  ASSERT_EQ(vizarDetectorResetResults(), VIZAR_OK);
  EXPECT_EQ(vizarDetectorGetResults(out.data(), 20), 0);
  EXPECT_EQ(vizarDetectorGetResult(&one, b, 4), VIZAR_ERROR_NOT_ATTACHED);
  // Puts a record with a score of 100 into the working table. If the refused frame below published
  // that table anyway, the checks after it would see results.
  std::fill(session()->working, session()->working + 13, records[0]);
  RecognitionFrameBuffers* buffers = session()->context->frameBuffers;
  session()->context->frameBuffers = nullptr;
  const Pixels flat(static_cast<size_t>(kFrameW) * kFrameH, 90);
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), nullptr), 0);
  // Put back before the context is used or released again.
  session()->context->frameBuffers = buffers;
  EXPECT_EQ(vizarDetectorGetResults(out.data(), 20), 0);
  EXPECT_EQ(vizarDetectorGetResult(&one, a, 0), VIZAR_ERROR_NOT_ATTACHED);
}

TEST_F(DetectorStates, DatabasesWithoutModelsStartWithNoRecords) {
  // A database whose store is gone counts 0 models: no records, no crash.
  const uint32_t id = registerOrFail(threeModels());
  auto* db = static_cast<RecognitionDatabase*>(libraryContext()->registry.find(id)->entry->object);
  ModelFeatureStore* store = db->treeIndex->store;
  // Taking the store away makes the model count 0, so the session gets no tables; the calls below
  // must then manage with null ones.
  db->treeIndex->store = nullptr;
  ASSERT_EQ(activate(id), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  EXPECT_EQ(session()->capacity, 0u);
  const Pixels flat(static_cast<size_t>(kFrameW) * kFrameH, 90);
  DetectionResult one;
  EXPECT_EQ(vizarDetectorProcessImage(flat.data(), nullptr), 0);
  EXPECT_EQ(vizarDetectorGetResults(&one, 5), 0);
  // Even index 0 is out of range for a database of no models, so this is a wrong argument and not
  // a missing record.
  EXPECT_EQ(vizarDetectorGetResult(&one, id, 0), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDetectorResetResults(), VIZAR_OK);
  EXPECT_EQ(vizarDetectorStop(), VIZAR_OK);
  // Restored after the stop, so that the database is whole again when it is taken down.
  db->treeIndex->store = store;
}

// First counts the allocations of one complete start and stop, then starts once for each of them
// with that one failing. A failed start must leave no session and exactly the blocks that were
// live before.
TEST(DetectorStart, EachAllocationFailingLeavesItStopped) {
  testing_support::CountingAllocator counter;
  ASSERT_EQ(testing_support::initCounted(counter), VIZAR_OK);
  ASSERT_EQ(activate(registerOrFail(threeModels())), VIZAR_OK);
  // Taken after activation, so the library, the registered database and the active list belong to
  // the baseline.
  const int64_t baseline = counter.liveBlocks();
  counter.reset();
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStop(), VIZAR_OK);
  const int64_t total = counter.allocations();
  // Keeps the loop from passing without testing much: a session with records alone needs itself,
  // the frame, the context and two tables.
  ASSERT_GT(total, 3);
  for (int64_t k = 0; k < total; ++k) {
    counter.reset();
    counter.failAt(k);
    const int32_t status = vizarDetectorStart();
    if (status == VIZAR_OK) {
      // The recognition context's init does not report every failure of
      // its parts' own init: the detector then runs with what it has.
      EXPECT_EQ(vizarDetectorStop(), VIZAR_OK);
      EXPECT_EQ(counter.liveBlocks(), baseline) << k;
      continue;
    }
    EXPECT_EQ(status, VIZAR_ERROR_OUT_OF_MEMORY) << k;
    EXPECT_EQ(session(), nullptr) << k;
    EXPECT_EQ(counter.liveBlocks(), baseline) << k;
  }
  counter.reset();
  // The failed starts left the active list as it was, so a start without a failure still works.
  EXPECT_EQ(vizarDetectorStart(), VIZAR_OK);
  testing_support::clearLibrary();
  EXPECT_EQ(counter.liveBlocks(), 0);
}

// ---- Frames with known models ---------------------------------------------

constexpr int32_t kModels = 10, kModelW = 320, kModelH = 240;
// Shared by the database builder and the scenes, so that a test can draw the same model pictures
// again.
constexpr uint32_t kDatabaseSeed = 3;

const Bytes& sceneDatabase() {
  static const Bytes bytes =
      testing_support::writeTestDatabase(testing_support::sceneDatabaseOptions(kModels, kModelW, kModelH, kDatabaseSeed));
  return bytes;
}

// Pastes a model picture through a warp into a frame (bilinear, no noise).
void pasteModel(Pixels& frame, const Pixels& model, const testing_support::Warp& warp) {
  const double* m = warp.h;
  // These are the cofactors of the 3 x 3 warp, its inverse up to the factor of the determinant.
  // That factor cancels when the coordinates are divided by w, so it is never computed.
  const double inv[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  // Goes over the frame's pixels and looks each one up in the model, which leaves no holes where
  // the warp enlarges the picture.
  for (int32_t y = 0; y < kFrameH; ++y) {
    for (int32_t x = 0; x < kFrameW; ++x) {
      const double w = inv[6] * x + inv[7] * y + inv[8];
      const double sx = (inv[0] * x + inv[1] * y + inv[2]) / w, sy = (inv[3] * x + inv[4] * y + inv[5]) / w;
      // The sample below reads one pixel to the right and one row down, so sx must stay under 319
      // and sy under 239. Written as a negation, the test also skips a NaN coordinate.
      if (!(sx >= 0 && sy >= 0 && sx < kModelW - 1 && sy < kModelH - 1)) continue;
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const double ax = sx - x0, ay = sy - y0;
      const uint8_t* p = &model[static_cast<size_t>(y0) * kModelW + x0];
      const double v = (1 - ay) * ((1 - ax) * p[0] + ax * p[1]) + ay * ((1 - ax) * p[kModelW] + ax * p[kModelW + 1]);
      // Adding 0.5 before the cast rounds to the nearest value: 127.6 becomes 128 and not 127.
      frame[static_cast<size_t>(y) * kFrameW + x] = static_cast<uint8_t>(v + 0.5);
    }
  }
}

// A frame showing two of the ten models, chosen and placed by the seed.
struct TwoModelScene {
  int32_t models[2];
  testing_support::Warp warps[2];
  Pixels frame;

  explicit TwoModelScene(uint32_t seed) {
    // Seed 4 shows models 4 and 3, since 4 * 3 + 1 = 13; seed 7 shows models 7 and 2.
    models[0] = static_cast<int32_t>(seed % kModels);
    models[1] = static_cast<int32_t>((seed * 3 + 1) % kModels);
    if (models[1] == models[0]) models[1] = (models[0] + 5) % kModels;
    // Runs through -12, -6, 0, 6 and 12 as the seed grows; the second model turns half as far the
    // other way.
    const double turn = static_cast<double>(seed % 5) * 6.0 - 12.0;
    warps[0] = testing_support::makeWarp(1.15, turn, 340.0, 330.0 + seed * 5.0, kModelW, kModelH);
    warps[1] = testing_support::makeWarp(1.05, -turn * 0.5, 920.0, 450.0 - seed * 4.0, kModelW, kModelH);
    const Pixels first = modelPicture(models[0]);
    frame = testing_support::makeFrame(first, kModelW, kModelH, warps[0], kFrameW, kFrameH);
    // Pasted last, because it overwrites the pixels it covers in the frame that makeFrame
    // returned.
    pasteModel(frame, modelPicture(models[1]), warps[1]);
  }
  static Pixels modelPicture(int32_t i) {
    // The builder draws model i from seed x 7919 + i.
    return testing_support::makeTexturedPicture(kModelW, kModelH, kDatabaseSeed * 7919u + static_cast<uint32_t>(i));
  }
  // Largest corner distance of a model's reported corners from the truth.
  double cornerError(int32_t which, const float* corners) const {
    // The order of the corners in a record: top left, bottom left, bottom right, top right. They
    // are compared index by index, so the right outline with its corners in another order gives a
    // large error.
    const double truth[4][2] = {{0, 0}, {0, kModelH}, {kModelW, kModelH}, {kModelW, 0}};
    double worst = 0.0;
    for (int k = 0; k < 4; ++k) {
      double u, v;
      warps[which].map(truth[k][0], truth[k][1], &u, &v);
      worst = std::max(worst, std::hypot(corners[2 * k] - u, corners[2 * k + 1] - v));
    }
    return worst;
  }
};

// Runs each frame through a separate recognition context and through the detector, and expects the
// same records with exactly equal scores and corners. The found models are then checked against
// the places where they were drawn.
TEST_F(DetectorStates, RecordsAreTheRecognitionContextsOwn) {
  const Bytes& file = sceneDatabase();
  ASSERT_FALSE(file.empty());
  testing_support::MemorySource source(file);
  StreamReader reader = source.reader();
  RecognitionDatabase db;
  // A second copy read from the same bytes, so the comparison does not share a database with the
  // running session.
  ASSERT_TRUE(readRecognitionDatabase(&reader, &db));
  const uint32_t id = registerOrFail(file);
  ASSERT_EQ(activate(id), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);

  double worstOverSeeds = 0.0;
  for (uint32_t seed = 1; seed <= 11; ++seed) {
    const TwoModelScene scene(seed);
    // The separate context is new for each seed while the session lives through all eleven, so
    // anything a session carried over from an earlier frame would show as a difference.
    RecognitionContext context;
    ASSERT_TRUE(context.init());
    ASSERT_TRUE(context.attachDatabase(&db));
    platform::crtSrand(seed);
    ASSERT_TRUE(context.processFrame(scene.frame.data(), kFrameW, kFrameH)) << seed;
    std::vector<DetectionRecord> expected;
    // Kept in the context's own order, whereas the detector sorts its records by score.
    for (int32_t i = 0; i < kModels; ++i) expected.push_back(recordFromResult(context.results[i], id));
    int32_t expectedFound = 0;
    for (const DetectionRecord& r : expected) expectedFound += static_cast<int32_t>(r.found);

    platform::crtSrand(seed);
    ASSERT_EQ(vizarDetectorProcessImage(scene.frame.data(), nullptr), expectedFound) << seed;
    std::vector<DetectionResult> out(10);
    const int32_t n = vizarDetectorGetResults(out.data(), 10);
    // One database of ten models fits within the ten records that can be returned, so no found
    // model is cut off.
    ASSERT_EQ(n, expectedFound) << seed;
    for (int32_t i = 0; i < n; ++i) {
      // Equal scores may come in either order: match by model.
      const auto match = std::find_if(expected.begin(), expected.end(),
                                      [&](const DetectionRecord& r) { return r.modelIndex == out[i].modelIndex; });
      ASSERT_NE(match, expected.end());
      EXPECT_EQ(out[i].databaseId, id);
      EXPECT_EQ(out[i].score, match->score);
      EXPECT_EQ(out[i].found, 1u);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(out[i].corners[k].x, match->corners[2 * k]) << seed;
        EXPECT_EQ(out[i].corners[k].y, match->corners[2 * k + 1]) << seed;
      }
      if (i > 0) {
        EXPECT_GE(out[i - 1].score, out[i].score);
      }
    }
    // Both shown models are found, within a few pixels.
    for (int which = 0; which < 2; ++which) {
      DetectionResult one;
      ASSERT_EQ(vizarDetectorGetResult(&one, id, scene.models[which]), VIZAR_OK) << seed;
      EXPECT_EQ(one.found, 1u) << "seed " << seed << " model " << scene.models[which];
      // The failure above does not end the test, and the corners of a model that was not found
      // would only distort the worst error.
      if (one.found != 1) continue;
      float corners[8];
      for (int k = 0; k < 4; ++k) {
        corners[2 * k] = one.corners[k].x;
        corners[2 * k + 1] = one.corners[k].y;
      }
      const double error = scene.cornerError(which, corners);
      worstOverSeeds = std::max(worstOverSeeds, error);
      std::printf("seed %u model %d: corner error %.2f px\n", seed, scene.models[which], error);
      // The limit is in frame pixels and applies to the worst of the four corners.
      EXPECT_LE(error, 12.0) << "seed " << seed << " model " << scene.models[which];
    }
  }
  // Stored in the test report, so that a slow loss of accuracy can be seen while the limit still
  // holds.
  RecordProperty("worstCornerError", std::to_string(worstOverSeeds));
  std::printf("worst corner error over seeds 1-11: %.2f px\n", worstOverSeeds);
}

// A caller's picture written among procedural distractors of another size is
// the one the detector finds, with its own corners.
TEST_F(DetectorStates, FindsAGivenPictureAmongDistractors) {
  constexpr int32_t kW = 400, kH = 300, kGiven = 2;
  const Pixels picture = testing_support::makeTexturedPicture(kW, kH, 4242);
  // Five models of 320 x 240; the given picture of 400 x 300 takes the place at index 2.
  testing_support::TestDatabaseOptions o = testing_support::sceneDatabaseOptions(5, kModelW, kModelH, kDatabaseSeed);
  o.givenPicture = picture.data();
  o.givenWidth = kW;
  o.givenHeight = kH;
  o.givenIndex = kGiven;
  const Bytes file = testing_support::writeTestDatabase(o);
  ASSERT_FALSE(file.empty());
  const uint32_t id = registerOrFail(file);
  ASSERT_EQ(activate(id), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);

  for (const double turn : {-20.0, 0.0, 25.0}) {
    const testing_support::Warp warp = testing_support::makeWarp(0.9, turn, 600.0, 420.0, kW, kH);
    const Pixels frame = testing_support::makeFrame(picture, kW, kH, warp, kFrameW, kFrameH);
    // Seeded anew for each turn, so that no result depends on the turns before it.
    platform::crtSrand(1);
    // Exactly one: the given picture must reach the threshold and none of the distractors may.
    EXPECT_EQ(vizarDetectorProcessImage(frame.data(), nullptr), 1) << turn;
    DetectionResult r;
    ASSERT_EQ(vizarDetectorGetResults(&r, 1), 1) << turn;
    EXPECT_EQ(r.modelIndex, kGiven) << turn;
    EXPECT_EQ(r.found, 1u);
    EXPECT_GE(r.score, 10.0f);
    // The corners follow the given picture's own size; measured with the distractors' 320 x 240
    // they would lie too far in.
    const double truth[4][2] = {{0, 0}, {0, kH}, {kW, kH}, {kW, 0}};
    for (int k = 0; k < 4; ++k) {
      double u, v;
      warp.map(truth[k][0], truth[k][1], &u, &v);
      EXPECT_LE(std::hypot(r.corners[k].x - u, r.corners[k].y - v), 12.0) << turn << " corner " << k;
    }
  }
}

// A database the context cannot attach keeps its records zero for the frame;
// the others are recognised as usual. Here the context is left holding a
// database of its own, so the first attach is refused.
TEST_F(DetectorStates, RefusedAttachLeavesThatDatabasesRecordsZero) {
  // The databases get 3 and 10 records, so the refusal concerns 3 of the 13 in the table.
  const TwoModelScene scene(2);
  const uint32_t first = registerOrFail(threeModels()), second = registerOrFail(sceneDatabase());
  ASSERT_EQ(activate(first), VIZAR_OK);
  ASSERT_EQ(activate(second), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);

  // What the second database gives alone on this frame.
  RecognitionDatabase sceneDb, foreign;
  testing_support::MemorySource sceneBytes(sceneDatabase()), foreignBytes(threeModels());
  StreamReader sceneReader = sceneBytes.reader(), foreignReader = foreignBytes.reader();
  ASSERT_TRUE(readRecognitionDatabase(&sceneReader, &sceneDb));
  ASSERT_TRUE(readRecognitionDatabase(&foreignReader, &foreign));
  // Gives the expected values: the second database by itself, on the same frame and from the same
  // seed.
  RecognitionContext alone;
  ASSERT_TRUE(alone.init());
  ASSERT_TRUE(alone.attachDatabase(&sceneDb));
  platform::crtSrand(2);
  ASSERT_TRUE(alone.processFrame(scene.frame.data(), kFrameW, kFrameH));
  int32_t expectedFound = 0;
  for (int32_t i = 0; i < kModels; ++i) expectedFound += alone.results[i].score >= 10.0f ? 1 : 0;
  // The scene shows two models of this database; fewer found here would make the comparison below
  // say little.
  ASSERT_GE(expectedFound, 2);

  ASSERT_TRUE(session()->context->attachDatabase(&foreign));
  // The refused database is never processed, so the second one starts from this seed just as it
  // did alone.
  platform::crtSrand(2);
  // The first database's attach fails; the detach after it frees the context.
  EXPECT_EQ(vizarDetectorProcessImage(scene.frame.data(), nullptr), expectedFound);
  // The foreign database was let go by the detach after the refused attach, and the second one by
  // the detach that ends its turn.
  EXPECT_EQ(session()->context->database, nullptr);
  const DetectionRecord* published = session()->published;
  int32_t zero = 0;
  for (uint32_t i = 0; i < session()->capacity; ++i) {
    EXPECT_NE(published[i].databaseId, first);  // nothing of the refused one
    // Activation takes identifiers from 1 on, so 0 marks a record that this frame did not fill.
    // Sorting may have moved such records, hence the search through the whole table.
    if (published[i].databaseId == 0) {
      ++zero;
      EXPECT_EQ(published[i].score, 0.0f);
      continue;
    }
    const RecognitionResult* match = std::find_if(alone.results, alone.results + kModels,
                                                  [&](const RecognitionResult& r) { return r.key == published[i].modelIndex; });
    ASSERT_NE(match, alone.results + kModels);
    const DetectionRecord expected = recordFromResult(*match, second);
    // Comparing bytes is possible because a record consists only of 4-byte fields, with no padding
    // between them.
    EXPECT_EQ(std::memcmp(&expected, &published[i], sizeof expected), 0) << published[i].modelIndex;
  }
  EXPECT_EQ(zero, 3);
}

// Regions change the size the recognition context works on; its buffers are
// kept when large enough, so a region after a whole frame allocates nothing.
// The matcher's and retriever's buffers grow with what a frame holds: after
// one pass over the frames, every further frame allocates nothing.
TEST(DetectorFrames, AllocateNothingAfterTheFirst) {
  testing_support::CountingAllocator counter;
  ASSERT_EQ(testing_support::initCounted(counter), VIZAR_OK);
  const uint32_t a = registerOrFail(sceneDatabase()), b = registerOrFail(threeModels());
  ASSERT_EQ(activate(a), VIZAR_OK);
  ASSERT_EQ(activate(b), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  const TwoModelScene scene(4), other(7);
  const Pixels flat(static_cast<size_t>(kFrameW) * kFrameH, 100);
  // The second region reaches past the frame. It is cut to 80 x 100 at 1200, 700 and aligned to
  // {1200, 688, 80, 112}.
  const int32_t roi[4] = {200, 100, 700, 500}, corner[4] = {1200, 700, 500, 500};
  platform::crtSrand(4);
  // The whole frame comes first, as it needs the largest buffers; the count starts only after it.
  ASSERT_GE(vizarDetectorProcessImage(scene.frame.data(), nullptr), 2);
  counter.reset();
  EXPECT_GE(vizarDetectorProcessImage(scene.frame.data(), roi), 0);
  EXPECT_GE(vizarDetectorProcessImage(scene.frame.data(), corner), 0);
  EXPECT_GE(vizarDetectorProcessImage(scene.frame.data(), nullptr), 2);
  EXPECT_EQ(counter.allocations(), 0);

  const Pixels* frames[] = {&scene.frame, &other.frame, &flat};
  // The first pass may still let buffers grow with what the three frames hold. The second repeats
  // the same calls and must allocate nothing.
  for (int pass = 0; pass < 2; ++pass) {
    counter.reset();
    for (const Pixels* f : frames) {
      EXPECT_GE(vizarDetectorProcessImage(f->data(), nullptr), 0);
      EXPECT_GE(vizarDetectorProcessImage(f->data(), roi), 0);
    }
    if (pass == 1) {
      EXPECT_EQ(counter.allocations(), 0);
    }
  }
  testing_support::clearLibrary();
  // With the library cleared, any block still live was lost along the way.
  EXPECT_EQ(counter.liveBlocks(), 0);
}

// Readers on another thread see either the table of one frame or of the
// other, never a mix: frames alternate between the scene and a flat frame.
TEST_F(DetectorStates, ResultsReadDuringAFrameAreWhole) {
  // One thread processes frames while another keeps reading both result calls. A read table must
  // be empty, as after a flat frame, or equal to the scene's table byte for byte.
  const uint32_t id = registerOrFail(sceneDatabase());
  ASSERT_EQ(activate(id), VIZAR_OK);
  ASSERT_EQ(vizarDetectorStart(), VIZAR_OK);
  const TwoModelScene scene(5);
  const Pixels flat(static_cast<size_t>(kFrameW) * kFrameH, 100);
  auto table = [] {
    std::vector<DetectionResult> out(10);
    // An error code would be negative; taken as 0, it gives an empty table and not an enormous
    // size.
    out.resize(static_cast<size_t>(std::max(vizarDetectorGetResults(out.data(), 10), 0)));
    return out;
  };
  platform::crtSrand(5);
  // Publishes the scene's table before the reader starts, so the reader has records to find from
  // its first call.
  ASSERT_GE(vizarDetectorProcessImage(scene.frame.data(), nullptr), 2);
  const std::vector<DetectionResult> sceneTable = table();
  auto same = [](const std::vector<DetectionResult>& x, const std::vector<DetectionResult>& y) {
    // The whole structures can be compared because getResults clears each one before filling it.
    // The empty case is settled first, so memcmp is not handed pointers of empty vectors.
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
  };

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::vector<DetectionResult> t = table();
      if (!t.empty() && !same(t, sceneTable)) ++mixed;
      DetectionResult one;
      const int32_t status = vizarDetectorGetResult(&one, id, scene.models[0]);
      // A model that a flat frame does not show still has a record, with found 0, so anything but
      // VIZAR_OK means that the table was not whole.
      if (status != VIZAR_OK) ++mixed;
      ++reads;
    }
  });
  // Frames 0 and 2 are flat, 1 and 3 show the models. The last one therefore leaves the scene's
  // table for the final check.
  for (int frame = 0; frame < 4; ++frame) {
    // The same seed as for the first table, so that each scene frame gives the same bytes again.
    platform::crtSrand(5);
    const bool showsModels = frame % 2 == 1;
    const int32_t found = vizarDetectorProcessImage(showsModels ? scene.frame.data() : flat.data(), nullptr);
    EXPECT_EQ(found > 0, showsModels);
  }
  // Set before the join, which would otherwise wait for a reader that never ends.
  done = true;
  reader.join();
  // Without a single read the count of mixed tables would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_TRUE(same(table(), sceneTable));
}

}  // namespace
}  // namespace vizar
