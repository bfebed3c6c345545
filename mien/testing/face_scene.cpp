/*
 * Builds the scenes that tests start from. A face from faceAt is drawn into a FaceFrame, and boxOf
 * and truePoints give its box and landmarks by arithmetic, so a track can be set up without
 * running detection or landmark estimation. ModuleSet comes first and its ok is to be checked;
 * trackFace then uses its shape module and config to fill a slot. The feature and user area
 * helpers call the library directly on a default frame, and userFuzzSeeds packs such areas into
 * byte strings.
 */
#include "mien/testing/face_scene.h"

#include <algorithm>
#include <cstring>

#include "mien/face_config.h"
#include "mien/face_input.h"
#include "mien/feature_scoring.h"
#include "mien/model_chunks.h"

namespace mien_testing {

FaceFrame::FaceFrame(int32_t w, int32_t h, int32_t p, uint8_t bg)
    : width(w), height(h), pitch(p), background(bg), pixels(static_cast<size_t>(p) * h) {
  clear();
}

void FaceFrame::clear() { platform::fillFrame(pixels.data(), width, height, pitch, background); }

void FaceFrame::draw(const platform::RenderedFace& face) {
  platform::renderFace(pixels.data(), width, height, pitch, face);
}

platform::RenderedFace faceAt(float x, float y, uint16_t code) {
  platform::RenderedFace f;
  f.centerX = x;
  f.centerY = y;
  f.width = 80;
  f.height = 104;
  f.code = code;
  for (int32_t k = 0; k < 8; ++k) f.attributes[k] = 0.1f * (k + 1);
  return f;
}

mien::FaceDetection boxOf(const platform::RenderedFace& f, const FaceFrame& frame) {
  mien::FaceDetection d{};
  // From the centre to the top left corner, then to fractions: a face at (160, 120) in a 320 x 240
  // frame gives x = (160 - 40) / 320 = 0.375 and width = 80 / 320 = 0.25.
  d.x = (f.centerX - f.width / 2) / frame.width;
  d.y = (f.centerY - f.height / 2) / frame.height;
  d.width = f.width / frame.width;
  d.height = f.height / frame.height;
  return d;
}

void truePoints(mien::FacePoint points[4]) {
  // Fractions of the box, not of the frame: in an 80 x 104 face, point 1 lies 24 pixels across and
  // 36.4 down from the box corner.
  const float at[4][2] = {{0.30f, 0.35f}, {0.70f, 0.35f}, {0.50f, 0.48f}, {0.50f, 0.84f}};
  for (int32_t k = 0; k < 4; ++k) points[k] = {k + 1, at[k][0], at[k][1], 100.0f};
}

MienConfig defaultConfig() {
  MienConfig c;
  mien::fillDefaultConfig(&c);
  return c;
}

ModuleSet::ModuleSet(const FaceFrame& frame, int32_t n, const MienConfig& c)
    : maxFaces(n), config(c), tracks(static_cast<size_t>(std::max(n, 1))) {
  int32_t w = frame.width, h = frame.height, p = frame.pitch;
  // The modules are given the same shared area, so it has the size of the largest demand, not of
  // the sum.
  int64_t shared = std::max({mien::landmarkSharedSize(w, h, p, c), mien::shapeSharedSize(w, h, p),
                             mien::attributeSharedSize(w, h, p),
                             mien::identificationSharedSize(w, h, p, n)});
  shared = mien::roundUp8(shared);
  int64_t size = shared + mien::shapePrivateSize(w, h, p) +
                 (c.identifyEnabled ? mien::identificationPrivateSize(w, h, p, n) : 0);
  // The non-zero filler exposes code that expects fresh memory to be zero.
  block.assign(static_cast<size_t>(size), 0xEE);
  mien::resetLandmarks(&landmarks);
  mien::resetShape(&shape);
  mien::resetAttributes(&attributes);
  mien::resetIdentification(&identification);
  uint8_t* sharedArea = block.data();
  mien::WorkCursor cursor{block.data() + shared};
  // The chain stops at the first failure. Shape and identification carve from the cursor one after
  // the other, and the last condition demands that it stops exactly at the end of the block, so a
  // size function that disagrees with what its module carves makes ok false.
  ok = mien::startLandmarks(&landmarks, sharedArea, w, h, p, n, c) == 0 &&
       mien::startShape(&shape, &cursor, sharedArea, w, h, p, c.shapeParam) == 0 &&
       mien::startAttributes(&attributes, sharedArea, w, h, p) == 0 &&
       (!c.identifyEnabled ||
        mien::startIdentification(&identification, &cursor, sharedArea, w, h, p, n, c) == 0) &&
       cursor.next == block.data() + size;
  for (mien::FaceTrack& t : tracks) {
    t = mien::FaceTrack{};
    mien::resetTrack(&t);
    t.previousState = mien::kTrackFree;
  }
}

bool trackFace(ModuleSet* set, const FaceFrame& frame, const platform::RenderedFace& face,
               int32_t slot, int32_t faceId) {
  mien::FaceTrack& t = set->tracks[static_cast<size_t>(slot)];
  mien::startTrack(&t, boxOf(face, frame), faceId, set->config.identifyEnabled != 0);
  mien::FacePoint points[4];
  truePoints(points);
  // The fit needs the box that startTrack was given. On failure the slot is left started but not
  // confirmed.
  if (mien::fitShape(&set->shape, frame.pixels.data(), t.box, points) != 0) return false;
  mien::confirmTrack(&t, t.box, slot, set->maxFaces, set->config);
  // The result sits in the module, where the next fit or evaluation overwrites it, so the track
  // takes its own copy.
  t.shape = set->shape.state;
  t.shapeValid = 1;
  std::copy(points, points + 4, t.landmarkRecord);
  t.previousState = mien::kTrackTracking;
  return true;
}

std::vector<uint8_t> featureOfCode(uint16_t code) {
  FaceFrame frame;
  platform::RenderedFace face = faceAt(160, 120, code);
  frame.draw(face);
  std::vector<uint8_t> feature(mien::kFeatureBytes);
  mien::FaceDetection box = boxOf(face, frame);
  mien::FacePoint points[4];
  truePoints(points);
  std::vector<uint8_t> work(static_cast<size_t>(mienbaseGetFeatureWorkSize(
      frame.width, frame.height, frame.pitch, mien::modelChunk(mien::kFeatureChunk))));
  mienbaseExtractFeature(frame.pixels.data(), frame.width, frame.height, frame.pitch,
                         mien::modelChunk(mien::kFeatureChunk), &box, points, 4, nullptr, 0,
                         feature.data(), work.data(), static_cast<int32_t>(work.size()));
  return feature;
}

std::vector<uint8_t> userAreaOfCode(uint16_t code, int32_t used) {
  std::vector<uint8_t> area(mien::kUserAreaBytes);
  auto* samples = reinterpret_cast<mien::UserSample*>(area.data());
  // Resetting comes first, so the samples from used onwards stay in their reset state. used must
  // not exceed kSamplesPerUser.
  mien::resetSamples(mien::kSamplesPerUser, samples);
  std::vector<uint8_t> feature = featureOfCode(code);
  for (int32_t s = 0; s < used; ++s) {
    std::memcpy(samples[s].feature, feature.data(), mien::kFeatureBytes);
    samples[s].useCount = 0;
  }
  return area;
}

std::vector<std::vector<uint8_t>> userFuzzSeeds() {
  auto record = [](std::vector<uint8_t>* out, const std::vector<uint8_t>& area, size_t bytes) {
    // The length is stored less one, low byte first: 16640 bytes are written as 16639, that is
    // 0xFF then 0x40. An empty record cannot be expressed, so bytes must be at least 1.
    uint16_t length = static_cast<uint16_t>(bytes - 1);
    out->push_back(static_cast<uint8_t>(length & 0xFF));
    out->push_back(static_cast<uint8_t>(length >> 8));
    out->insert(out->end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(bytes));
  };
  std::vector<std::vector<uint8_t>> seeds(3);
  record(&seeds[0], userAreaOfCode(0x5A3C, 2), mien::kUserAreaBytes);
  record(&seeds[1], userAreaOfCode(0x1234, 1), mien::kSampleBytes);
  record(&seeds[1], userAreaOfCode(platform::flipCodeBits(0x1234, 1), 3), 3 * mien::kSampleBytes);
  // Four users with 1 to 4 samples, each record cut off after its last used sample.
  for (int32_t u = 0; u < 4; ++u) {
    record(&seeds[2], userAreaOfCode(static_cast<uint16_t>(0x1111 * (u + 1)), u + 1),
           static_cast<size_t>(u + 1) * mien::kSampleBytes);
  }
  const uint8_t codes[6] = {0x3C, 0x5A, 0x34, 0x12, 0xFF, 0xFF};
  // These bytes follow the last record without a length of their own.
  for (auto& seed : seeds) seed.insert(seed.end(), codes, codes + 6);
  return seeds;
}

}  // namespace mien_testing
