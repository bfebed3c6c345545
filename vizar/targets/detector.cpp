/*
 * Carries out the detector exports: a started session recognises each image against the active
 * databases and publishes a table of scored records that the result calls read. Activation fills
 * the module's list, startSession copies it into a session and sizes the buffers, processImage
 * detects and copies working to published, and stopSession frees the session. The list cannot
 * change while a session exists. The module's methods run under the detector lock; processImage
 * alone gives it up during recognition, and the busy flag then refuses a stop, a reset or a second
 * frame.
 */
#include "vizar/targets/detector.h"

#include <algorithm>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/features/recognition_context.h"
#include "vizar/features/recognition_database.h"
#include "vizar/targets/library_context.h"

namespace vizar {

namespace {

// setup adds these counts up to size the tables and detect advances through working by them, so
// both must take the number from here. With a limit of 10, a database of 25 models gets 10 records
// and one of 3 gets 3.
uint32_t recordsOf(const DetectionSession::Database& d, uint32_t perDatabase) {
  if (!d.database) return 0;
  return std::min(static_cast<uint32_t>(databaseModelCount(d.database)), perDatabase);
}

int64_t floorToGrid(int64_t v) { return v / kRegionGrid * kRegionGrid; }  // v >= 0
int64_t ceilToGrid(int64_t v) { return (v + kRegionGrid - 1) / kRegionGrid * kRegionGrid; }

}  // namespace

DetectionRecord recordFromResult(const RecognitionResult& result, uint32_t databaseId) {
  DetectionRecord out{};
  out.databaseId = databaseId;
  out.modelIndex = result.key;
  // A NaN score fails this comparison and leaves 0 in the record, so no NaN reaches the sort,
  // whose ordering it would break.
  if (result.score >= kDetectionFoundScore) {
    out.found = 1;
    out.score = result.score;
  }
  std::memcpy(out.corners, result.corners, sizeof out.corners);
  return out;
}

bool compareDetectionsByScore(const DetectionRecord& a, const DetectionRecord& b) {
  return a.score > b.score;
}

// Clamps the start into the frame, cuts the size at the far edge, then widens both ends to the
// grid. On 1280 x 800 the region {-20, 790, 50, 50} starts at 0, 790 with size 50 x 10, since a
// negative start moves to 0 without shortening the width; it ends at 50, 800 and becomes {0, 784,
// 64, 16}.
void alignRoiToGrid(uint32_t width, uint32_t height, int32_t out[4], const int32_t* roi) {
  const int64_t W = width, H = height;
  if (!roi) {
    out[0] = 0;
    out[1] = 0;
    out[2] = static_cast<int32_t>(W);
    out[3] = static_cast<int32_t>(H);
    return;
  }
  int64_t x = std::max<int64_t>(roi[0], 0), y = std::max<int64_t>(roi[1], 0);
  if (x >= W) x = W - 1;
  if (y >= H) y = H - 1;
  const int64_t w = x + roi[2] <= W ? roi[2] : W - x;
  const int64_t h = y + roi[3] <= H ? roi[3] : H - y;
  const int64_t x0 = floorToGrid(x), y0 = floorToGrid(y);
  const int64_t x1 = std::min(ceilToGrid(x + w), W), y1 = std::min(ceilToGrid(y + h), H);
  out[0] = static_cast<int32_t>(x0);
  out[1] = static_cast<int32_t>(y0);
  // An empty region that starts on the grid has equal ends, so it gets one cell: {96, 0, 0, 0}
  // becomes {96, 0, 16, 16}.
  out[2] = static_cast<int32_t>(std::max<int64_t>(x1 - x0, kRegionGrid));
  out[3] = static_cast<int32_t>(std::max<int64_t>(y1 - y0, kRegionGrid));
}

// ---- The session -----------------------------------------------------------

bool DetectionSession::addDatabase(RegistryEntry* entry) {
  for (uint32_t i = 0; i < databaseCount; ++i) {
    if (databases[i].entry == entry) return true;
  }
  if (databaseCount == kMaxActiveDatabases) return false;
  // An entry of another kind is listed with a null database; recordsOf then gives it no records
  // and detect skips it.
  RecognitionDatabase* database =
      entry->kind == EntryKind::Database ? static_cast<RecognitionDatabase*>(entry->object) : nullptr;
  databases[databaseCount++] = {entry, database};
  return true;
}

bool DetectionSession::setup(uint32_t frameWidth, uint32_t frameHeight, uint32_t perDatabase) {
  width = frameWidth;
  height = frameHeight;
  recordsPerDatabase = perDatabase;
  frame = allocZeroedArray<uint8_t>(static_cast<uint64_t>(width) * height);
  context = hookNew<RecognitionContext>();
  if (!frame || !context || !context->init()) {
    release();
    return false;
  }
  capacity = 0;
  for (uint32_t i = 0; i < databaseCount; ++i) capacity += recordsOf(databases[i], recordsPerDatabase);
  // Without records no tables are allocated and the session still starts; detect returns early on
  // a zero capacity.
  if (capacity > 0) {
    published = allocZeroedArray<DetectionRecord>(capacity);
    working = allocZeroedArray<DetectionRecord>(capacity);
    if (!published || !working) {
      release();
      return false;
    }
  }
  return true;
}

// Runs on a failed setup and again from the destructor, so each pointer is cleared once its block
// is freed. It also empties the database list: a later setup would need the databases added again.
void DetectionSession::release() {
  databaseCount = 0;
  if (frame) freeCountedBlock(frame);
  frame = nullptr;
  if (context) context->release();
  hookDelete(context);
  context = nullptr;
  if (published) freeCountedBlock(published);
  published = nullptr;
  if (working) freeCountedBlock(working);
  working = nullptr;
  capacity = 0;
}

int32_t DetectionSession::detect(bool* ran) {
  *ran = false;
  if (!context || capacity == 0) return 0;
  if (!context->setRegion(region[0], region[1], region[2], region[3])) return 0;
  *ran = true;
  std::memset(working, 0, sizeof(DetectionRecord) * capacity);
  uint32_t next = 0;
  int32_t found = 0;
  for (uint32_t d = 0; d < databaseCount; ++d) {
    const uint32_t n = recordsOf(databases[d], recordsPerDatabase);
    if (n == 0) continue;
    // A database that cannot be attached or recognised keeps its n records
    // zero for this frame; the detach that follows in either case leaves the
    // context free for the next one.
    if (context->attachDatabase(databases[d].database) &&
        context->processFrame(frame, static_cast<int32_t>(width), static_cast<int32_t>(height))) {
      // n is the room reserved for this database, available what the context holds of it; a
      // negative capacity counts as 0.
      const uint32_t available = std::min(n, static_cast<uint32_t>(std::max(context->resultCapacity, 0)));
      for (uint32_t i = 0; i < available; ++i) {
        working[next + i] = recordFromResult(context->results[i], databases[d].entry->id);
        found += static_cast<int32_t>(working[next + i].found);
      }
    }
    context->detachDatabase();
    // Advances by n even when fewer records were written, which keeps each database within its own
    // share of the table.
    next += n;
  }
  // Puts the zero scores last; getResults depends on this, as it stops at the first one.
  if (next > 0) std::sort(working, working + next, compareDetectionsByScore);
  return found;
}

// ---- The module --------------------------------------------------------------

int32_t DetectorModule::startSession() {
  if (session) return VIZAR_ERROR_ALREADY_STARTED;
  if (activeDatabases.empty()) return VIZAR_ERROR_NO_ACTIVE_DATABASE;
  if (width == 0 || height == 0) return VIZAR_ERROR_NOT_INITIALIZED;
  busy = 0;
  DetectionSession* s = hookNew<DetectionSession>();
  if (!s) return VIZAR_ERROR_OUT_OF_MEMORY;
  // The list is a ring closed by its sentinel. The result of addDatabase can be ignored because
  // activateDatabase already refuses duplicates and a fourth entry.
  for (EntryList::Node* n = activeDatabases.sentinel->next; n != activeDatabases.sentinel; n = n->next) {
    s->addDatabase(n->entry);
  }
  if (!s->setup(width, height, kRecordsPerDatabase)) {
    hookDelete(s);
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  session = s;
  return VIZAR_OK;
}

int32_t DetectorModule::stopSession() {
  if (!session) return VIZAR_ERROR_NOT_STARTED;
  // A running frame uses the session without the lock, so it must not be deleted now.
  if (busy) return VIZAR_ERROR_BUSY;
  hookDelete(session);
  session = nullptr;
  return VIZAR_OK;
}

int32_t DetectorModule::processImage(ScopedLock* lock, const uint8_t* image, const int32_t* roi) {
  if (!image) return VIZAR_ERROR_NULL_POINTER;
  if (roi && (roi[2] < 0 || roi[3] < 0)) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (!session) return VIZAR_ERROR_NOT_STARTED;
  if (busy) return VIZAR_ERROR_BUSY;
  alignRoiToGrid(width, height, region, roi);
  busy = 1;
  lock->unlock();
  // busy keeps stop, reset and teardown out, so the session stays; the
  // result exports read only `published`, which changes under the lock.
  DetectionSession& s = *session;
  std::memcpy(s.region, region, sizeof region);
  // One byte per pixel with no row padding: image must hold width x height bytes. Recognition
  // works on this copy.
  std::memcpy(s.frame, image, static_cast<size_t>(s.width) * s.height);
  bool ran = false;
  const int32_t found = s.detect(&ran);
  lock->lock();
  busy = 0;
  // Without a detection the previous records stay published, and a reset
  // stays a reset.
  if (ran) std::memcpy(s.published, s.working, sizeof(DetectionRecord) * s.capacity);
  return found;
}

int32_t DetectorModule::getResults(::DetectionResult* out, int32_t max) const {
  if (!out) return VIZAR_ERROR_NULL_POINTER;
  if (!session) return VIZAR_ERROR_NOT_STARTED;
  if (max < 0) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (max == 0) return 0;
  const DetectionSession& s = *session;
  // The limit also covers a session without records, where published is null and must not be read.
  const int64_t limit =
      s.context ? std::min<int64_t>({max, kMaxReturnedDetections, static_cast<int64_t>(s.capacity)}) : 0;
  int32_t written = 0;
  // Relies on the descending order. With scores 100, 99, 0 it writes two records; a reset table,
  // having only zero scores, yields none.
  while (written < limit && s.published[written].score > 0.0f) {
    const DetectionRecord& r = s.published[written];
    ::DetectionResult& o = out[written];
    std::memset(&o, 0, sizeof o);
    o.databaseId = r.databaseId;
    o.modelIndex = r.modelIndex;
    o.found = r.found == 1 ? 1 : 0;
    o.score = r.score;
    for (int k = 0; k < 4; ++k) {
      o.corners[k].x = r.corners[2 * k];
      o.corners[k].y = r.corners[2 * k + 1];
    }
    ++written;
  }
  return written;
}

// Writes both identifiers into out before the checks that follow, so an error still leaves a
// defined result that is not found. A model that was looked for without success has a record and
// gives VIZAR_OK with found 0.
int32_t DetectorModule::getResult(::DetectionResult* out, int32_t modelIndex, uint32_t databaseId) const {
  if (!out) return VIZAR_ERROR_NULL_POINTER;
  std::memset(out, 0, sizeof *out);
  out->databaseId = databaseId;
  out->modelIndex = modelIndex;
  if (!session) return VIZAR_ERROR_NOT_STARTED;
  if (modelIndex < 0 || databaseId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  const DetectionSession& s = *session;
  for (uint32_t i = 0; i < s.capacity; ++i) {
    const DetectionRecord& r = s.published[i];
    if (r.databaseId != databaseId || r.modelIndex != modelIndex) continue;
    out->found = r.found == 1 ? 1 : 0;
    out->score = r.score;
    for (int k = 0; k < 4; ++k) {
      out->corners[k].x = r.corners[2 * k];
      out->corners[k].y = r.corners[2 * k + 1];
    }
    return VIZAR_OK;
  }
  // No record: the registry tells a valid model from a wrong argument.
  // Identifiers above INT32_MAX are never handed out and fail the look-up.
  RegistryEntry* entry = nullptr;
  if (databaseId > 0x7FFFFFFFu || library->pinEntry(static_cast<int32_t>(databaseId), &entry) != VIZAR_OK) {
    return VIZAR_ERROR_INVALID_ARGUMENT;
  }
  // Evaluated while the pin is held, because it reads the entry's object. A valid model can lack a
  // record when it lies past its database's share, before the first frame or after a reset.
  const bool valid = entry->kind == EntryKind::Database &&
                     modelIndex < databaseModelCount(static_cast<const RecognitionDatabase*>(entry->object));
  library->unpinEntry(entry);
  return valid ? VIZAR_ERROR_NOT_ATTACHED : VIZAR_ERROR_INVALID_ARGUMENT;
}

int32_t DetectorModule::resetResults() {
  if (!session) return VIZAR_ERROR_NOT_STARTED;
  if (busy) return VIZAR_ERROR_BUSY;
  for (uint32_t i = 0; i < session->capacity; ++i) {
    DetectionRecord& r = session->published[i];
    std::memset(&r, 0, sizeof r);
    r.databaseId = 0xFFFFFFFFu;
    r.modelIndex = -1;
  }
  return VIZAR_OK;
}

// The limit is tested before the duplicate, so with three active databases activating one of them
// again reports the limit.
int32_t DetectorModule::activateDatabase(RegistryEntry* entry) {
  if (session) return VIZAR_ERROR_RUNNING;
  if (entry->kind != EntryKind::Database) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (activeDatabases.count >= kMaxActiveDatabases) return VIZAR_ERROR_LIMIT_REACHED;
  if (activeDatabases.findEntry(entry)) return VIZAR_ERROR_ATTACHED;
  if (!activeDatabases.append(entry)) return VIZAR_ERROR_OUT_OF_MEMORY;
  library->mutex.lock();
  // Counted only after the append succeeded; the reference stays until deactivation. The library
  // mutex is taken inside the detector lock.
  ++entry->refCount;
  library->mutex.unlock();
  return VIZAR_OK;
}

int32_t DetectorModule::deactivateDatabase(RegistryEntry* entry) {
  if (session) return VIZAR_ERROR_RUNNING;
  EntryList::Node* node = activeDatabases.findEntry(entry);
  if (!node) return entry->kind == EntryKind::Database ? VIZAR_ERROR_NOT_ATTACHED : VIZAR_ERROR_INVALID_ARGUMENT;
  activeDatabases.remove(node);
  library->mutex.lock();
  --entry->refCount;
  library->mutex.unlock();
  return VIZAR_OK;
}

// ---- The exports' bodies ---------------------------------------------------

namespace {

// Runs body(module) under the detector lock; NOT_INITIALIZED without one.
template <typename Body>
int32_t underDetectorLock(Body body) {
  DetectorContext* detector = detectorContext();
  if (!detector || !detector->module) return VIZAR_ERROR_NOT_INITIALIZED;
  detector->mutex.lock();
  const int32_t status = body(*detector->module);
  detector->mutex.unlock();
  return status;
}

// Activation and deactivation use the entry pinned, under the detector lock.
template <typename Change>
int32_t withPinnedDatabase(int32_t databaseId, Change change) {
  return underDetectorLock([&](DetectorModule& module) {
    if (databaseId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
    RegistryEntry* entry = nullptr;
    if (module.library->pinEntry(databaseId, &entry) != VIZAR_OK) return VIZAR_ERROR_INVALID_ARGUMENT;
    const int32_t status = change(module, entry);
    // Drops only the pin of this call; the reference that activation took stays.
    module.library->unpinEntry(entry);
    return status;
  });
}

}  // namespace

int32_t detectorStart() {
  return underDetectorLock([](DetectorModule& m) { return m.startSession(); });
}

int32_t detectorStop() {
  return underDetectorLock([](DetectorModule& m) { return m.stopSession(); });
}

int32_t detectorProcessImage(const uint8_t* image, const int32_t* roi) {
  DetectorContext* detector = detectorContext();
  if (!detector || !detector->module) return VIZAR_ERROR_NOT_INITIALIZED;
  // This does not go through underDetectorLock: processImage needs a lock object that it can
  // release and retake in the middle of the call.
  detector->mutex.lock();
  ScopedLock lock(&detector->mutex);
  return detector->module->processImage(&lock, image, roi);
}

int32_t detectorGetResults(::DetectionResult* out, int32_t max) {
  return underDetectorLock([&](DetectorModule& m) { return m.getResults(out, max); });
}

int32_t detectorGetResult(::DetectionResult* out, uint32_t databaseId, int32_t modelIndex) {
  // The module's method takes the two numbers in the opposite order.
  return underDetectorLock([&](DetectorModule& m) { return m.getResult(out, modelIndex, databaseId); });
}

int32_t detectorResetResults() {
  return underDetectorLock([](DetectorModule& m) { return m.resetResults(); });
}

int32_t detectorActivateDatabase(int32_t databaseId) {
  return withPinnedDatabase(databaseId,
                            [](DetectorModule& m, RegistryEntry* e) { return m.activateDatabase(e); });
}

int32_t detectorDeactivateDatabase(int32_t databaseId) {
  return withPinnedDatabase(databaseId,
                            [](DetectorModule& m, RegistryEntry* e) { return m.deactivateDatabase(e); });
}

}  // namespace vizar
