// Rendered faces moving in front of the camera: a tracking thread calls
// mienTrack on every frame while a detection thread calls mienDetect in a
// loop; two users are registered. One line per frame: each face's status,
// id, user and box.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "mien/mien.h"
#include "platform/face_renderer.h"
#include "platform/posix_mutex.h"

namespace {

constexpr int32_t kWidth = 640, kHeight = 480, kFaces = 4, kFrames = 120;

struct Demo {
  void* ctx = nullptr;
  int32_t nextId = 1;
};

// A user's sample area: the feature of a face with that code (bit i of the
// code fills bytes 64 i .. 64 i + 63 of the face library's feature), in the
// first sample; the other fifteen empty.
std::vector<uint8_t> userArea(uint16_t code) {
  std::vector<uint8_t> area(16640, 0);
  for (int32_t s = 0; s < 16; ++s) {
    uint8_t* sample = area.data() + 1040 * s;
    int32_t useCount = s == 0 ? 0 : -1;
    uint32_t flags = 1;
    std::memcpy(sample + 1024, &useCount, 4);
    std::memcpy(sample + 1028, &flags, 4);
    if (s == 0) {
      for (int32_t bit = 0; bit < 16; ++bit) std::memset(sample + 64 * bit, ((code >> bit) & 1) ? 0xFF : 0, 64);
    }
  }
  return area;
}

}  // namespace

int main() {
  MienConfig config;
  if (mienGetDefaultConfig(&config) != 0) return 1;
  uint32_t size = 0;
  if (mienGetWorkMemorySize(kWidth, kHeight, kWidth, kFaces, &config, &size) != 0) return 1;
  std::vector<uint8_t> work(size);
  PxMutex mutex;
  if (mienInit(kWidth, kHeight, kWidth, kFaces, &mutex, &config, work.data(), static_cast<int32_t>(size)) != 0) {
    return 1;
  }
  Demo demo{work.data()};
  mienSetDetectionCallback(
      [](void* arg) {
        Demo* d = static_cast<Demo*>(arg);
        if (mienStartTracking(d->nextId, d->ctx) == 0) ++d->nextId;
      },
      &demo, work.data());
  mienSetCallback2(
      [](int32_t face, int32_t user, const void*, uint32_t, void*) {
        std::printf("  face %d %s user %d\n", face, user > 0 ? "is" : "is not a registered", user);
      },
      nullptr, work.data());
  mienSetFaceRemovedCallback([](int32_t face, int32_t, void*) { std::printf("  face %d removed\n", face); },
                             nullptr, work.data());
  const uint16_t alice = 0x5A3C, bob = 0x1F2E;
  std::vector<uint8_t> a = userArea(alice), b = userArea(bob);
  mienRegisterUser(1, a.data(), 16640, work.data());
  mienRegisterUser(2, b.data(), 16640, work.data());

  std::atomic<bool> done{false};
  std::thread detector([&] {
    while (!done.load()) {
      if (mienDetect(&mutex, work.data()) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight);
  platform::RenderedFace faces[3];
  const uint16_t codes[3] = {alice, bob, 0x7777};
  for (int32_t k = 0; k < 3; ++k) {
    faces[k].code = codes[k];
    faces[k].width = 90;
    faces[k].height = 117;
  }
  for (int32_t f = 0; f < kFrames; ++f) {
    platform::fillFrame(frame.data(), kWidth, kHeight, kWidth, 40);
    faces[0].centerX = 120.0f + 2.0f * f;
    faces[0].centerY = 150.0f;
    faces[1].centerX = 500.0f - 1.5f * f;
    faces[1].centerY = 330.0f;
    faces[2].centerX = 560.0f;
    faces[2].centerY = 100.0f + f;
    int32_t visible = f < 90 ? 3 : 2;  // the third face leaves at frame 90
    for (int32_t k = 0; k < visible; ++k) platform::renderFace(frame.data(), kWidth, kHeight, kWidth, faces[k]);
    mienTrack(frame.data(), work.data());
    std::printf("frame %3d:", f);
    for (int32_t id = 1; id < demo.nextId; ++id) {
      FaceResult r;
      if (mienGetFaceResult(id, &r, work.data()) != 0) continue;
      std::printf(" [id %d status %d user %d box %.0f,%.0f %.0fx%.0f]", r.faceId, r.status, r.userId,
                  r.centerX, r.centerY, r.width, r.height);
    }
    std::printf("\n");
    // The frames of a camera come at intervals; the detection thread runs meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  detector.join();
  int32_t bound = (mienGetUserFaceId(1, work.data()) >= 1) + (mienGetUserFaceId(2, work.data()) >= 1);
  mienTerm(work.data());
  std::printf("users recognised: %d of 2\n", bound);
  return bound == 2 ? 0 : 1;
}
