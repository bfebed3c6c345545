// Arbitrary user sample areas through registration, feature updates and a few
// identification rounds with rendered faces. The input is a run of records
// {u16 size, size bytes}, each registered as the next user (sizes beyond
// 16640 are cut to 1..16640; a short last record keeps what is left); every
// registered user's own first sample is then given back as a feature, and
// three faces whose codes come from the last input bytes are identified for
// a dozen frames. Usable as a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mien/face_identification.h"
#include "mien/testing/face_scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mien;
  if (size > (1u << 20)) return 0;
  mien_testing::FaceFrame frame;
  mien_testing::ModuleSet set(frame, 4, mien_testing::defaultConfig());
  if (!set.ok) __builtin_trap();
  IdentificationModule* m = &set.identification;

  size_t at = 0;
  int32_t userId = 1;
  while (at + 2 <= size && userId <= 12) {
    uint16_t length = 0;
    std::memcpy(&length, data + at, 2);
    at += 2;
    size_t want = 1 + length % kUserAreaBytes;
    size_t take = want < size - at ? want : size - at;
    if (take == 0) break;
    // An exact-size copy, so that reading past the end is caught.
    std::vector<uint8_t> area(data + at, data + at + take);
    at += take;
    registerUser(m, userId, area.data(), static_cast<int32_t>(area.size()));
    if (area.size() >= static_cast<size_t>(kSampleBytes)) {
      addUserFeature(m, userId, area.data(), static_cast<uint32_t>(area.size()));
    }
    ++userId;
  }

  uint16_t codes[3] = {0x5A3C, 0x1234, 0xFFFF};
  for (int32_t k = 0; k < 3 && size >= 2 * static_cast<size_t>(k + 1); ++k) {
    std::memcpy(&codes[k], data + size - 2 * (k + 1), 2);
  }
  for (int32_t k = 0; k < 3; ++k) {
    if (!mien_testing::trackFace(&set, frame, mien_testing::faceAt(55.0f + 105.0f * k, 120, codes[k]), k, k + 1)) {
      return 0;
    }
  }
  frame.clear();
  for (int32_t k = 0; k < 3; ++k) frame.draw(mien_testing::faceAt(55.0f + 105.0f * k, 120, codes[k]));
  CallbackSlots callbacks{};
  callbacks.user = [](int32_t, int32_t user, const void* bytes, uint32_t n, void* arg) {
    // Register what is declared unrecognised, as a caller would.
    if (user == -1) registerUser(static_cast<IdentificationModule*>(arg), 99, bytes, static_cast<int32_t>(n));
  };
  callbacks.userArg = m;
  for (int32_t f = 0; f < 12; ++f) {
    identifyFaces(m, frame.pixels.data(), callbacks, set.tracks.data(), f, 15);
    if (f == 6) set.tracks[1].previousState = kTrackLost;  // one face back from being lost
    if (f == 7) set.tracks[1].previousState = kTrackTracking;
  }
  for (int32_t id = 1; id < userId; ++id) unregisterUser(m, id);
  return 0;
}
