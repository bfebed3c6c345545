// Registers a region of a picture as an image target and the whole picture,
// among procedural distractors, in a recognition database; renders a camera
// moving around it and feeds every frame to the default tracker through
// libvizar's exports, printing one line per frame: the reported state and
// pose, its error against the rendered truth and the call's time. The
// detector looks at the first frame and every 30th.
//
//   vizar_demo [--image PICTURE] [FRAMES]     (FRAMES 300 unless given; at most 100000)
//
// Without --image the picture is procedural; a named file is a binary PGM
// (P5, 8-bit) or a PNG of 160 to 4096 pixels a side, in a file of at most
// 64 MiB. PNG colour becomes grey, 16-bit samples are scaled to 8 bits,
// palettes are expanded and alpha is dropped.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/recognition_scene.h"
#include "testing/synthetic_image.h"
#include "testing/test_database.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/demo_image.h"
#include "vizar/targets/demo_png.h"
#include "vizar/vizar.h"

namespace {

using testing_support::Pixels;
using testing_support::TrackingCamera;
using testing_support::TruePose;

constexpr float kPhysicalWidth = 0.2f;  // metres
// The bounds a tracked pose is held to: position within 2 % of the
// distance, rotation within 2 degrees.
constexpr double kPositionBound = 0.02, kRotationBound = 2.0;
constexpr int kDetectorInterval = 30, kAnnotatedInterval = 10;
// The database: the picture as model kPictureModel among procedural
// distractors, no more than kMaxModelSide pixels a side (a larger picture is
// averaged down), so its features sit at the scales the camera sees.
constexpr int32_t kDatabaseModels = 5, kPictureModel = 2, kMaxModelSide = 320;
constexpr int32_t kDistractorW = 320, kDistractorH = 240;

const char* const kUsage =
    "usage: %s [--image PICTURE] [FRAMES]\n"
    "  PICTURE: a binary PGM (P5, 8-bit) or PNG file, 160 to 4096 pixels a side, at most 64 MiB;\n"
    "  PNG colour becomes grey, 16-bit samples 8-bit, palettes are expanded, alpha is dropped.\n"
    "  FRAMES: 1 to 100000 (300 unless given).\n";

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The region of a picture that becomes the target: its central three
// quarters, at least 160 and at most 2560 pixels a side.
int32_t regionSide(int32_t side) {
  const int32_t r = side * 3 / 4;
  return r < 160 ? 160 : (r > 2560 ? 2560 : r);
}

// The camera path at phase s in [0, 1): approach, tilt up to 45 degrees, a
// turn of the tilt axis, a sideways stretch that takes the target out of
// view and back, and a settle.
TruePose cameraPose(double s) {
  // Each phase eases in and out, so the camera never jumps to a new speed.
  auto ramp = [](double x, double a, double b) {
    const double t = x <= a ? 0.0 : (x >= b ? 1.0 : (x - a) / (b - a));
    return t * t * (3 - 2 * t);
  };
  const double distance = 3.0 - 1.4 * ramp(s, 0.0, 0.2);
  const double tilt = 45.0 * ramp(s, 0.2, 0.4) * (1.0 - ramp(s, 0.85, 1.0));
  const double axis = 30.0 + 120.0 * ramp(s, 0.4, 0.6);
  // Out of view by the middle of [0.6, 0.85], back by its end.
  const double away = ramp(s, 0.6, 0.725) * (1.0 - ramp(s, 0.725, 0.85));
  return testing_support::lookAtPose(distance, tilt, axis, -3.0 * away, 0.0);
}

bool insideFrame(const double xy[8], int32_t width, int32_t height) {
  for (int i = 0; i < 4; ++i) {
    if (!(xy[2 * i] >= 0 && xy[2 * i] <= width && xy[2 * i + 1] >= 0 && xy[2 * i + 1] <= height)) return false;
  }
  return true;
}

// The picture, the region that is the target, and where both lie in the
// scene: scene units are picture widths from the picture's centre, the
// tracker reports metres from the region's centre.
struct Scene {
  TrackingCamera camera = testing_support::defaultTrackingCamera();
  int32_t width = 640, height = 480;
  Pixels picture;
  int32_t roi[4] = {};
  double metresPerUnit = 0;
  double regionCentre[2] = {};

  void frame() {
    const int32_t roiW = regionSide(width), roiH = regionSide(height);
    roi[0] = (width - roiW) / 2;
    roi[1] = (height - roiH) / 2;
    roi[2] = roiW;
    roi[3] = roiH;
    metresPerUnit = kPhysicalWidth * double(width) / roiW;
    regionCentre[0] = (roi[0] + 0.5 * roiW - 0.5 * width) / width;
    regionCentre[1] = (0.5 * height - roi[1] - 0.5 * roiH) / width;
  }

  // Picture pixels (u, v) seen in a frame from pose.
  void project(const TruePose& pose, const double uv[8], double xy[8]) const {
    double h[9];
    testing_support::trueHomography(camera, pose, width, height, h);
    for (int i = 0; i < 4; ++i) {
      const double u = uv[2 * i], v = uv[2 * i + 1], w = h[6] * u + h[7] * v + h[8];
      xy[2 * i] = (h[0] * u + h[1] * v + h[2]) / w;
      xy[2 * i + 1] = (h[3] * u + h[4] * v + h[5]) / w;
    }
  }

  // The region's corners, clockwise from top left.
  void regionCorners(const TruePose& pose, double xy[8]) const {
    const double x0 = roi[0], y0 = roi[1], x1 = roi[0] + roi[2], y1 = roi[1] + roi[3];
    const double uv[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
    project(pose, uv, xy);
  }

  // The pose a tracker result stands for, in scene units.
  TruePose reportedPose(const TrackerResult& r) const {
    TruePose p;
    for (int k = 0; k < 2; ++k) p.C[k] = r.position[k] / metresPerUnit + regionCentre[k];
    p.C[2] = r.position[2] / metresPerUnit;
    // The orientation is published as (w, -z, y, x) of the scene's rotation.
    const double q[4] = {r.orientation[0], r.orientation[3], r.orientation[2], -r.orientation[1]};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int k = 0; k < 4; ++k) p.q[k] = n > 0 ? q[k] / n : (k == 0 ? 1.0 : 0.0);
    return p;
  }
};

// The named picture or the procedural one; false, with a message, when a
// file cannot be used.
bool loadPicture(const char* path, Scene* scene) {
  if (!path) {
    scene->picture = testing_support::makeTexturedPicture(scene->width, scene->height, 2027);
    scene->frame();
    return true;
  }
  vizar_demo::GreyImage image;
  const vizar_demo::ImageStatus read = vizar_demo::readImageFile(path, &image);
  if (read != vizar_demo::ImageStatus::Ok) {
    std::printf("%s %s\n", path, vizar_demo::imageStatusText(read));
    return false;
  }
  if (image.width < 160 || image.height < 160) {
    std::printf("%s is %d x %d pixels; the target needs at least 160 x 160\n", path, image.width, image.height);
    return false;
  }
  scene->width = image.width;
  scene->height = image.height;
  scene->picture = std::move(image.pixels);
  scene->frame();
  return true;
}

// The picture averaged over factor x factor blocks.
Pixels shrink(const Pixels& picture, int32_t width, int32_t height, int32_t factor) {
  const int32_t w = width / factor, h = height / factor;
  Pixels out(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint32_t sum = 0;
      for (int32_t dy = 0; dy < factor; ++dy) {
        const uint8_t* row = &picture[static_cast<size_t>(y * factor + dy) * width + x * factor];
        for (int32_t dx = 0; dx < factor; ++dx) sum += row[dx];
      }
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((sum + factor * factor / 2) / (factor * factor));
    }
  }
  return out;
}

// Hands a byte vector to a registration call.
struct ByteSource {
  const std::vector<uint8_t>* bytes;
  size_t position = 0;
  static uint64_t read(void* user, void* buffer, uint64_t count) {
    ByteSource* self = static_cast<ByteSource*>(user);
    const size_t left = self->bytes->size() - self->position;
    const size_t n = count < left ? static_cast<size_t>(count) : left;
    std::memcpy(buffer, self->bytes->data() + self->position, n);
    self->position += n;
    return n;
  }
};

// The detector's view of the picture: its database model and where that
// model's corners lie in the picture, in the detector's order.
struct DatabasePicture {
  std::vector<uint8_t> file;
  int32_t width = 0, height = 0;
  double corners[8] = {};
};

DatabasePicture makeDatabase(const Scene& scene) {
  DatabasePicture out;
  const int32_t factor = (std::max(scene.width, scene.height) + kMaxModelSide - 1) / kMaxModelSide;
  const Pixels model = factor > 1 ? shrink(scene.picture, scene.width, scene.height, factor) : scene.picture;
  out.width = scene.width / factor;
  out.height = scene.height / factor;
  testing_support::TestDatabaseOptions options =
      testing_support::sceneDatabaseOptions(kDatabaseModels, kDistractorW, kDistractorH, 3);
  options.givenPicture = model.data();
  options.givenWidth = out.width;
  options.givenHeight = out.height;
  options.givenIndex = kPictureModel;
  out.file = testing_support::writeTestDatabase(options);
  const double w = double(out.width) * factor, h = double(out.height) * factor;
  const double corners[8] = {0, 0, 0, h, w, h, w, 0};
  std::copy(corners, corners + 8, out.corners);
  return out;
}

void printDetection(const Scene& scene, const DatabasePicture& model, const TruePose& pose,
                    const DetectionResult& d, int32_t found, double ms) {
  double truth[8], error = 0;
  scene.project(pose, model.corners, truth);
  for (int k = 0; k < 4; ++k) {
    error = std::max(error, std::hypot(d.corners[k].x - truth[2 * k], d.corners[k].y - truth[2 * k + 1]));
  }
  std::printf("       detector (picture %s): %s, score %.1f",
              insideFrame(truth, scene.camera.width, scene.camera.height) ? "wholly in view" : "not wholly in view",
              d.found ? "found" : "not found", d.score);
  if (d.found) {
    std::printf(", corners (%.1f, %.1f) (%.1f, %.1f) (%.1f, %.1f) (%.1f, %.1f), %.1f px from the truth",
                d.corners[0].x, d.corners[0].y, d.corners[1].x, d.corners[1].y, d.corners[2].x, d.corners[2].y,
                d.corners[3].x, d.corners[3].y, error);
  }
  std::printf("; %d of %d models found; %.1f ms\n", found, kDatabaseModels, ms);
}

// A frame in colour with the region's true outline in green, the tracked
// one in red and the picture's outline as the detector found it in blue.
vizar_demo::RgbImage annotate(const Scene& scene, const Pixels& frame, const TruePose& pose,
                              const TrackerResult& r, const DetectionResult* d) {
  vizar_demo::RgbImage out = vizar_demo::rgbFromGrey(frame.data(), scene.camera.width, scene.camera.height);
  double xy[8];
  scene.regionCorners(pose, xy);
  vizar_demo::drawOutline(out, xy, 4, 0, 220, 0);
  if (r.state == VIZAR_TRACK_STATE_TRACKED) {
    scene.regionCorners(scene.reportedPose(r), xy);
    vizar_demo::drawOutline(out, xy, 4, 255, 40, 40);
  }
  if (d && d->found) {
    for (int k = 0; k < 4; ++k) {
      xy[2 * k] = d->corners[k].x;
      xy[2 * k + 1] = d->corners[k].y;
    }
    vizar_demo::drawOutline(out, xy, 4, 60, 120, 255);
  }
  return out;
}

// Annotated frames of an earlier, longer run would mix with this one's.
void removeOldFrames(const std::string& directory) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vizar_demo_frame_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

// Tracking over the frames with the region wholly in view after the first
// recognition, and the times of the frame calls.
struct Tally {
  bool recognised = false, wasTracked = false;
  int tracked = 0, inView = 0, inViewTracked = 0, inViewWithin = 0;
  double worstPosition = 0, worstRotation = 0;
  std::vector<double> ms, trackedMs, searchingMs;
};

// The median (the mean of the middle two for an even count) and the p95
// (nearest rank) of times; 0 for none.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double p95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = (v.size() * 95 + 99) / 100;  // ceil(0.95 n)
  return v[rank - 1];
}

const char* stateName(uint32_t state) {
  switch (state) {
    case VIZAR_TRACK_STATE_NOT_FOUND: return "NOT_FOUND";
    case VIZAR_TRACK_STATE_TRACKED: return "TRACKED";
    default: return "NONE";
  }
}

int fail(const char* what, int32_t status) {
  std::printf("%s failed: status 0x%08X\n", what, static_cast<unsigned>(status));
  vizarTerm();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The tracker refines its pose by one damped step a frame, so the pose
  // trails a fast camera; over 300 frames the path is slow enough for it to
  // keep up on most of the way.
  int frames = 300;
  const char* imagePath = nullptr;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--image") == 0) {
    imagePath = argv[arg + 1];
    arg += 2;
  }
  if (argc - arg > 1 || (arg < argc && argv[arg][0] == '-')) {
    std::printf(kUsage, argv[0]);
    return 2;
  }
  if (arg < argc) {
    char* end = nullptr;
    const long n = std::strtol(argv[arg], &end, 10);
    if (end == argv[arg] || *end != '\0' || n < 1 || n > 100000) {
      std::printf("FRAMES must be a whole number from 1 to 100000, not \"%s\"\n", argv[arg]);
      return 2;
    }
    frames = static_cast<int>(n);
  }

  Scene scene;
  if (!loadPicture(imagePath, &scene)) return 1;
  const TrackingCamera& camera = scene.camera;
  const Pixels background = testing_support::makeTexturedPicture(camera.width, camera.height, 77);

  int32_t status = vizarInit(nullptr);
  if (status != VIZAR_OK) return fail("vizarInit", status);
  uint32_t id = 0;
  const int32_t* roi = scene.roi;
  status = vizarTargetRegisterFromImage(&id, scene.picture.data(), scene.width, scene.height, roi[0], roi[1],
                                        roi[2], roi[3], kPhysicalWidth);
  if (status == VIZAR_ERROR_TARGET_BUILD_FAILED) {
    std::printf("the %dx%d region at (%d, %d) has too little texture to become a target\n", roi[2], roi[3], roi[0],
                roi[1]);
    vizarTerm();
    return 1;
  }
  if (status != VIZAR_OK) return fail("vizarTargetRegisterFromImage", status);
  float size[2] = {0, 0};
  status = vizarTargetGetPhysicalSize(static_cast<int32_t>(id), size);
  if (status != VIZAR_OK) return fail("vizarTargetGetPhysicalSize", status);
  std::printf("libvizar demo: image target %u from the %dx%d region at (%d, %d) of a %dx%d picture, %.3f x %.3f m\n",
              id, roi[2], roi[3], roi[0], roi[1], scene.width, scene.height, size[0], size[1]);

  const DatabasePicture model = makeDatabase(scene);
  if (model.file.empty()) {
    std::printf("the picture gives too few features for a recognition database\n");
    vizarTerm();
    return 1;
  }
  ByteSource databaseBytes{&model.file};
  const ReadSource databaseSource{&databaseBytes, &ByteSource::read};
  uint32_t databaseId = 0;
  if ((status = vizarDatabaseRegister(&databaseId, &databaseSource)) != VIZAR_OK) {
    return fail("vizarDatabaseRegister", status);
  }
  if ((status = vizarDetectorActivateDatabase(static_cast<int32_t>(databaseId))) != VIZAR_OK) {
    return fail("vizarDetectorActivateDatabase", status);
  }
  if ((status = vizarDetectorStart()) != VIZAR_OK) return fail("vizarDetectorStart", status);
  std::printf("database %u: the picture as model %d (%dx%d) among %d procedural distractors of %dx%d\n", databaseId,
              kPictureModel, model.width, model.height, kDatabaseModels - 1, kDistractorW, kDistractorH);

  const CameraParams params{static_cast<uint32_t>(camera.width), static_cast<uint32_t>(camera.height),
                            0.9042110f, 0, nullptr};
  if ((status = vizarTrackerSetCameraParams(&params)) != VIZAR_OK) return fail("vizarTrackerSetCameraParams", status);
  if ((status = vizarTrackerAttachTarget(static_cast<int32_t>(id))) != VIZAR_OK) {
    return fail("vizarTrackerAttachTarget", status);
  }
  if ((status = vizarTrackerStart(1)) != VIZAR_OK) return fail("vizarTrackerStart", status);
  std::printf("camera %dx%d, %d frames; errors are of position (%% of distance) and rotation (degrees);\n"
              "view \"in\": the whole region is in the frame\n",
              camera.width, camera.height, frames);
  std::printf("%5s  %-4s  %-9s  %27s  %35s  %15s  %8s\n", "frame", "view", "state", "position (m)",
              "orientation (w, x, y, z)", "error", "ms");

  // Every tenth frame is written annotated, and downscaled into a contact
  // sheet of four columns.
  const std::string outputDir = VIZAR_DEMO_OUTPUT_DIR;
  removeOldFrames(outputDir);
  constexpr int32_t kSheetColumns = 4, kSheetFactor = 4;
  const int annotatedCount = (frames + kAnnotatedInterval - 1) / kAnnotatedInterval;
  const int32_t tileW = camera.width / kSheetFactor, tileH = camera.height / kSheetFactor;
  vizar_demo::RgbImage sheet;
  sheet.width = tileW * std::min(annotatedCount, kSheetColumns);
  sheet.height = tileH * ((annotatedCount + kSheetColumns - 1) / kSheetColumns);
  sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, 0);
  bool written = true;

  Tally tally;
  for (int i = 0; i < frames; ++i) {
    const double s = frames > 1 ? double(i) / (frames - 1) : 0.0;
    const TruePose pose = cameraPose(s);
    TruePose truth = pose;  // the camera seen from the region's centre
    truth.C[0] -= scene.regionCentre[0];
    truth.C[1] -= scene.regionCentre[1];
    // A lighting change: gain and bias ramp over the run.
    const double gain = 1.0 - 0.25 * s;
    const int bias = static_cast<int>(std::lround(20.0 * s));
    Pixels frame = testing_support::renderTrackingFrame(camera, pose, scene.picture, scene.width, scene.height,
                                                        background, gain, static_cast<uint32_t>(i + 1));
    for (uint8_t& p : frame) p = static_cast<uint8_t>(p + bias > 255 ? 255 : p + bias);

    const auto start = std::chrono::steady_clock::now();
    status = vizarTrackerProcessFrame(frame.data());
    const double ms = msSince(start);
    if (status < 0) return fail("vizarTrackerProcessFrame", status);
    TrackerResult r{};
    if ((status = vizarTrackerGetResult(&r, id)) != VIZAR_OK) return fail("vizarTrackerGetResult", status);
    // A frame that starts with the target tracked follows it; any other
    // searches for it (recognition included).
    tally.ms.push_back(ms);
    (tally.wasTracked ? tally.trackedMs : tally.searchingMs).push_back(ms);
    tally.wasTracked = r.state == VIZAR_TRACK_STATE_TRACKED;

    char error[32] = "-";
    double positionError = 0, rotationError = 0;
    if (r.state == VIZAR_TRACK_STATE_TRACKED) {
      ++tally.tracked;
      tally.recognised = true;
      float units[3];
      for (int k = 0; k < 3; ++k) units[k] = static_cast<float>(r.position[k] / scene.metresPerUnit);
      const TruePose reported = scene.reportedPose(r);
      positionError = testing_support::centreErrorRelative(units, truth);
      const float q[4] = {float(reported.q[0]), float(reported.q[1]), float(reported.q[2]), float(reported.q[3])};
      rotationError = testing_support::quaternionAngleDegrees(q, pose.q);
      std::snprintf(error, sizeof error, "%5.2f%% %6.2f deg", 100.0 * positionError, rotationError);
    }
    double regionXy[8];
    scene.regionCorners(pose, regionXy);
    const bool wholly = insideFrame(regionXy, camera.width, camera.height);
    if (tally.recognised && wholly) {
      ++tally.inView;
      if (r.state == VIZAR_TRACK_STATE_TRACKED) {
        ++tally.inViewTracked;
        if (positionError <= kPositionBound && rotationError <= kRotationBound) ++tally.inViewWithin;
        tally.worstPosition = std::max(tally.worstPosition, positionError);
        tally.worstRotation = std::max(tally.worstRotation, rotationError);
      }
    }
    std::printf("%5d  %-4s  %-9s  %8.4f %8.4f %8.4f  %8.4f %8.4f %8.4f %8.4f  %15s  %8.2f\n", i, wholly ? "in" : "-",
                stateName(r.state), r.position[0], r.position[1], r.position[2], r.orientation[0], r.orientation[1],
                r.orientation[2], r.orientation[3], error, ms);

    DetectionResult detection{};
    const bool detected = i % kDetectorInterval == 0;
    if (detected) {
      const auto detectStart = std::chrono::steady_clock::now();
      const int32_t found = vizarDetectorProcessImage(frame.data(), nullptr);
      const double detectMs = msSince(detectStart);
      if (found < 0) return fail("vizarDetectorProcessImage", found);
      if ((status = vizarDetectorGetResult(&detection, databaseId, kPictureModel)) != VIZAR_OK) {
        return fail("vizarDetectorGetResult", status);
      }
      printDetection(scene, model, pose, detection, found, detectMs);
    }

    if (i % kAnnotatedInterval == 0) {
      const vizar_demo::RgbImage annotated = annotate(scene, frame, pose, r, detected ? &detection : nullptr);
      char name[48];
      std::snprintf(name, sizeof name, "/vizar_demo_frame_%03d.png", i);
      written = vizar_demo::writePng(outputDir + name, annotated) && written;
      const int tile = i / kAnnotatedInterval;
      vizar_demo::paste(sheet, vizar_demo::downscale(annotated, kSheetFactor), (tile % kSheetColumns) * tileW,
                        (tile / kSheetColumns) * tileH);
    }
  }
  std::printf("tracked in %d of %d frames\n", tally.tracked, frames);
  if (tally.recognised) {
    std::printf("wholly in view after the first recognition: %d frames, tracked in %d (%.1f %%), within %.0f %% "
                "and %.0f degrees in %d; worst tracked errors %.2f %% and %.2f degrees\n",
                tally.inView, tally.inViewTracked, tally.inView ? 100.0 * tally.inViewTracked / tally.inView : 0.0,
                100 * kPositionBound, kRotationBound, tally.inViewWithin, 100 * tally.worstPosition,
                tally.worstRotation);
  }
  std::printf("vizarTrackerProcessFrame at %dx%d over %d frames: median %.2f ms, p95 %.2f ms; "
              "following median %.2f ms (%zu frames), searching median %.2f ms (%zu)\n",
              camera.width, camera.height, frames, median(tally.ms), p95(tally.ms), median(tally.trackedMs),
              tally.trackedMs.size(), median(tally.searchingMs), tally.searchingMs.size());
  written = vizar_demo::writePng(outputDir + "/vizar_demo_sheet.png", sheet) && written;
  if (written) {
    std::printf("annotated frames (region's true outline green, tracked red, picture as detected blue) and the\n"
                "contact sheet: %s/vizar_demo_*.png\n",
                outputDir.c_str());
  }

  if ((status = vizarDetectorStop()) != VIZAR_OK) return fail("vizarDetectorStop", status);
  if ((status = vizarDetectorDeactivateDatabase(static_cast<int32_t>(databaseId))) != VIZAR_OK) {
    return fail("vizarDetectorDeactivateDatabase", status);
  }
  if ((status = vizarDatabaseUnregister(static_cast<int32_t>(databaseId))) != VIZAR_OK) {
    return fail("vizarDatabaseUnregister", status);
  }
  if ((status = vizarTrackerStop()) != VIZAR_OK) return fail("vizarTrackerStop", status);
  if ((status = vizarTrackerDetachTarget(static_cast<int32_t>(id))) != VIZAR_OK) {
    return fail("vizarTrackerDetachTarget", status);
  }
  if ((status = vizarTargetUnregister(static_cast<int32_t>(id))) != VIZAR_OK) {
    return fail("vizarTargetUnregister", status);
  }
  if ((status = vizarTerm()) != VIZAR_OK) return fail("vizarTerm", status);
  return written ? 0 : 1;
}
