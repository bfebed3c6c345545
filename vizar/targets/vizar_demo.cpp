// Registers a region of a procedural picture as an image target and the
// whole picture, among procedural distractors, in a recognition database;
// renders a camera moving around it and feeds every frame to the default
// tracker through libvizar's exports, printing one line per frame: the
// reported state and pose, its error against the rendered truth and the
// call's time. The detector looks at the first frame and every 30th.
//
//   vizar_demo [--image PICTURE.pgm] [FRAMES]     (FRAMES 90 unless given; at most 100000)
//
// Without --image the picture is procedural; a named file is an 8-bit binary
// PGM of 160 to 4096 pixels a side.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/recognition_scene.h"
#include "testing/synthetic_image.h"
#include "testing/test_database.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/demo_png.h"
#include "vizar/targets/pgm_image.h"
#include "vizar/vizar.h"

namespace {

using testing_support::TruePose;

constexpr float kPhysicalWidth = 0.2f;  // metres
// The bounds a tracked pose is held to: position within 2 % of the
// distance, rotation within 2 degrees.
constexpr double kPositionBound = 0.02, kRotationBound = 2.0;
constexpr int kDetectorInterval = 30;
// The database: the picture as model kPictureModel among procedural
// distractors, no more than kMaxModelSide pixels a side (a larger picture is
// averaged down), so its features sit at the scales the camera sees.
constexpr int32_t kDatabaseModels = 5, kPictureModel = 2, kMaxModelSide = 320;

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
  auto ramp = [](double x, double a, double b) { return x <= a ? 0.0 : (x >= b ? 1.0 : (x - a) / (b - a)); };
  const double distance = 3.0 - 1.4 * ramp(s, 0.0, 0.2);
  const double tilt = 45.0 * ramp(s, 0.2, 0.4) * (1.0 - ramp(s, 0.85, 1.0));
  const double axis = 30.0 + 120.0 * ramp(s, 0.4, 0.6);
  // Out of view at the middle of [0.6, 0.85], back by its end.
  const double away = std::sin(M_PI * ramp(s, 0.6, 0.85));
  return testing_support::lookAtPose(distance, tilt, axis, -3.0 * away, 0.0);
}

// The region's corners in a frame seen from pose, clockwise from top left.
void regionCorners(const testing_support::TrackingCamera& camera, const TruePose& pose, int32_t width,
                   int32_t height, const int32_t roi[4], double xy[8]) {
  double h[9];
  testing_support::trueHomography(camera, pose, width, height, h);
  const double u[4] = {double(roi[0]), double(roi[0] + roi[2]), double(roi[0] + roi[2]), double(roi[0])};
  const double v[4] = {double(roi[1]), double(roi[1]), double(roi[1] + roi[3]), double(roi[1] + roi[3])};
  for (int i = 0; i < 4; ++i) {
    const double w = h[6] * u[i] + h[7] * v[i] + h[8];
    xy[2 * i] = (h[0] * u[i] + h[1] * v[i] + h[2]) / w;
    xy[2 * i + 1] = (h[3] * u[i] + h[4] * v[i] + h[5]) / w;
  }
}

// Whether every corner of the quadrilateral lies inside the frame.
bool insideFrame(const double xy[8], int32_t width, int32_t height) {
  for (int i = 0; i < 4; ++i) {
    if (!(xy[2 * i] >= 0 && xy[2 * i] <= width && xy[2 * i + 1] >= 0 && xy[2 * i + 1] <= height)) return false;
  }
  return true;
}

// The picture averaged over factor x factor blocks.
testing_support::Pixels shrink(const testing_support::Pixels& picture, int32_t width, int32_t height,
                               int32_t factor) {
  const int32_t w = width / factor, h = height / factor;
  testing_support::Pixels out(static_cast<size_t>(w) * h);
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
  int frames = 90;
  const char* imagePath = nullptr;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--image") == 0) {
    imagePath = argv[arg + 1];
    arg += 2;
  }
  if (argc - arg > 1 || (arg < argc && argv[arg][0] == '-')) {
    std::printf("usage: %s [--image PICTURE.pgm] [FRAMES]\n", argv[0]);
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

  int32_t pictureWidth = 640, pictureHeight = 480;
  testing_support::Pixels picture;
  if (imagePath) {
    vizar_demo::GreyImage image;
    const vizar_demo::PgmStatus read = vizar_demo::readPgmFile(imagePath, &image);
    if (read != vizar_demo::PgmStatus::Ok) {
      std::printf("%s %s\n", imagePath, vizar_demo::pgmStatusText(read));
      return 1;
    }
    if (image.width < 160 || image.height < 160) {
      std::printf("%s is %d x %d pixels; the target needs at least 160 x 160\n", imagePath, image.width,
                  image.height);
      return 1;
    }
    pictureWidth = image.width;
    pictureHeight = image.height;
    picture = std::move(image.pixels);
  } else {
    picture = testing_support::makeTexturedPicture(pictureWidth, pictureHeight, 2027);
  }
  const int32_t roiW = regionSide(pictureWidth), roiH = regionSide(pictureHeight);
  const int32_t roiX = (pictureWidth - roiW) / 2, roiY = (pictureHeight - roiH) / 2;
  // Scene units are picture widths with the origin at the picture's centre;
  // the tracker reports region widths from the region's centre, in metres.
  const double metresPerUnit = kPhysicalWidth * double(pictureWidth) / roiW;
  const double regionCentre[2] = {(roiX + 0.5 * roiW - 0.5 * pictureWidth) / pictureWidth,
                                  (0.5 * pictureHeight - roiY - 0.5 * roiH) / pictureWidth};
  const testing_support::TrackingCamera camera = testing_support::defaultTrackingCamera();
  const testing_support::Pixels background =
      testing_support::makeTexturedPicture(camera.width, camera.height, 77);

  int32_t status = vizarInit(nullptr);
  if (status != VIZAR_OK) return fail("vizarInit", status);
  uint32_t id = 0;
  status = vizarTargetRegisterFromImage(&id, picture.data(), pictureWidth, pictureHeight, roiX, roiY,
                                        roiW, roiH, kPhysicalWidth);
  if (status == VIZAR_ERROR_TARGET_BUILD_FAILED) {
    std::printf("the %dx%d region at (%d, %d) has too little texture to become a target\n", roiW, roiH, roiX, roiY);
    vizarTerm();
    return 1;
  }
  if (status != VIZAR_OK) return fail("vizarTargetRegisterFromImage", status);
  float size[2] = {0, 0};
  status = vizarTargetGetPhysicalSize(static_cast<int32_t>(id), size);
  if (status != VIZAR_OK) return fail("vizarTargetGetPhysicalSize", status);
  std::printf("libvizar demo: image target %u from the %dx%d region at (%d, %d) of a %dx%d picture, %.3f x %.3f m\n",
              id, roiW, roiH, roiX, roiY, pictureWidth, pictureHeight, size[0], size[1]);

  // The picture among distractors for the detector.
  const int32_t factor = (std::max(pictureWidth, pictureHeight) + kMaxModelSide - 1) / kMaxModelSide;
  const testing_support::Pixels model =
      factor > 1 ? shrink(picture, pictureWidth, pictureHeight, factor) : picture;
  const int32_t modelW = pictureWidth / factor, modelH = pictureHeight / factor;
  testing_support::TestDatabaseOptions options =
      testing_support::sceneDatabaseOptions(kDatabaseModels, 320, 240, 3);
  options.givenPicture = model.data();
  options.givenWidth = modelW;
  options.givenHeight = modelH;
  options.givenIndex = kPictureModel;
  const std::vector<uint8_t> databaseFile = testing_support::writeTestDatabase(options);
  if (databaseFile.empty()) {
    std::printf("the picture gives too few features for a recognition database\n");
    vizarTerm();
    return 1;
  }
  ByteSource databaseBytes{&databaseFile};
  const ReadSource databaseSource{&databaseBytes, &ByteSource::read};
  uint32_t databaseId = 0;
  if ((status = vizarDatabaseRegister(&databaseId, &databaseSource)) != VIZAR_OK) {
    return fail("vizarDatabaseRegister", status);
  }
  if ((status = vizarDetectorActivateDatabase(static_cast<int32_t>(databaseId))) != VIZAR_OK) {
    return fail("vizarDetectorActivateDatabase", status);
  }
  if ((status = vizarDetectorStart()) != VIZAR_OK) return fail("vizarDetectorStart", status);
  std::printf("database %u: the picture as model %d (%dx%d) among %d procedural distractors of 320x240\n",
              databaseId, kPictureModel, modelW, modelH, kDatabaseModels - 1);
  // The picture's corners in the detector's order, in picture pixels.
  const double pictureCorners[4][2] = {{0, 0},
                                       {0, double(modelH * factor)},
                                       {double(modelW * factor), double(modelH * factor)},
                                       {double(modelW * factor), 0}};

  const CameraParams params{static_cast<uint32_t>(camera.width), static_cast<uint32_t>(camera.height),
                            0.9042110f, 0, nullptr};
  if ((status = vizarTrackerSetCameraParams(&params)) != VIZAR_OK) return fail("vizarTrackerSetCameraParams", status);
  if ((status = vizarTrackerAttachTarget(static_cast<int32_t>(id))) != VIZAR_OK) {
    return fail("vizarTrackerAttachTarget", status);
  }
  if ((status = vizarTrackerStart(1)) != VIZAR_OK) return fail("vizarTrackerStart", status);
  std::printf("camera %dx%d, %d frames; errors are of position (%% of distance) and rotation (degrees)\n",
              camera.width, camera.height, frames);
  std::printf("view: \"in\" when the whole region is in the frame\n");
  std::printf("%5s  %-4s  %-9s  %27s  %35s  %15s  %8s\n", "frame", "view", "state", "position (m)",
              "orientation (w, x, y, z)", "error", "ms");

  // Every tenth frame is written annotated, and downscaled into a contact
  // sheet of four columns.
  const std::string outputDir = VIZAR_DEMO_OUTPUT_DIR;
  constexpr int32_t kSheetColumns = 4, kSheetFactor = 4;
  const int annotatedCount = (frames + 9) / 10;
  const int32_t tileW = camera.width / kSheetFactor, tileH = camera.height / kSheetFactor;
  vizar_demo::RgbImage sheet;
  sheet.width = tileW * (annotatedCount < kSheetColumns ? annotatedCount : kSheetColumns);
  sheet.height = tileH * ((annotatedCount + kSheetColumns - 1) / kSheetColumns);
  sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height * 3, 0);
  const int32_t roi[4] = {roiX, roiY, roiW, roiH};
  bool written = true;

  int tracked = 0;
  // Frames with the region wholly in view after the first recognition: how
  // many, how many of them tracked, how many within the bounds, the worst
  // errors seen in them.
  bool recognised = false;
  int inView = 0, inViewTracked = 0, inViewWithin = 0;
  double worstPosition = 0, worstRotation = 0;
  for (int i = 0; i < frames; ++i) {
    const double s = frames > 1 ? double(i) / (frames - 1) : 0.0;
    const TruePose pose = cameraPose(s);
    TruePose truth = pose;  // the camera seen from the region's centre
    truth.C[0] -= regionCentre[0];
    truth.C[1] -= regionCentre[1];
    // A lighting change: gain and bias ramp over the run.
    const double gain = 1.0 - 0.25 * s;
    const int bias = static_cast<int>(std::lround(20.0 * s));
    testing_support::Pixels frame = testing_support::renderTrackingFrame(
        camera, pose, picture, pictureWidth, pictureHeight, background, gain, static_cast<uint32_t>(i + 1));
    for (uint8_t& p : frame) p = static_cast<uint8_t>(p + bias > 255 ? 255 : p + bias);

    const auto start = std::chrono::steady_clock::now();
    status = vizarTrackerProcessFrame(frame.data());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (status < 0) return fail("vizarTrackerProcessFrame", status);
    TrackerResult r{};
    if ((status = vizarTrackerGetResult(&r, id)) != VIZAR_OK) return fail("vizarTrackerGetResult", status);

    char error[32] = "-";
    double positionError = 0, rotationError = 0;
    if (r.state == VIZAR_TRACK_STATE_TRACKED) {
      ++tracked;
      recognised = true;
      float units[3];
      for (int k = 0; k < 3; ++k) units[k] = static_cast<float>(r.position[k] / metresPerUnit);
      // The orientation is published as (w, -z, y, x) of the scene's rotation.
      const float q[4] = {r.orientation[0], r.orientation[3], r.orientation[2], -r.orientation[1]};
      positionError = testing_support::centreErrorRelative(units, truth);
      rotationError = testing_support::quaternionAngleDegrees(q, pose.q);
      std::snprintf(error, sizeof error, "%5.2f%% %6.2f deg", 100.0 * positionError, rotationError);
    }
    double regionXy[8];
    regionCorners(camera, pose, pictureWidth, pictureHeight, roi, regionXy);
    if (recognised && insideFrame(regionXy, camera.width, camera.height)) {
      ++inView;
      if (r.state == VIZAR_TRACK_STATE_TRACKED) {
        ++inViewTracked;
        if (positionError <= kPositionBound && rotationError <= kRotationBound) ++inViewWithin;
        worstPosition = std::max(worstPosition, positionError);
        worstRotation = std::max(worstRotation, rotationError);
      }
    }
    if (i % 10 == 0) {
      vizar_demo::RgbImage annotated = vizar_demo::rgbFromGrey(frame.data(), camera.width, camera.height);
      double xy[8];
      regionCorners(camera, pose, pictureWidth, pictureHeight, roi, xy);
      vizar_demo::drawOutline(annotated, xy, 4, 0, 220, 0);  // the truth in green
      if (r.state == VIZAR_TRACK_STATE_TRACKED) {
        // The reported pose back in scene units, drawn in red.
        TruePose reported;
        for (int k = 0; k < 2; ++k) reported.C[k] = r.position[k] / metresPerUnit + regionCentre[k];
        reported.C[2] = r.position[2] / metresPerUnit;
        const double q[4] = {r.orientation[0], r.orientation[3], r.orientation[2], -r.orientation[1]};
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (int k = 0; k < 4; ++k) reported.q[k] = n > 0 ? q[k] / n : (k == 0 ? 1.0 : 0.0);
        regionCorners(camera, reported, pictureWidth, pictureHeight, roi, xy);
        vizar_demo::drawOutline(annotated, xy, 4, 255, 40, 40);
      }
      char name[48];
      std::snprintf(name, sizeof name, "/vizar_demo_frame_%03d.png", i);
      written = vizar_demo::writePng(outputDir + name, annotated) && written;
      const int tile = i / 10;
      vizar_demo::paste(sheet, vizar_demo::downscale(annotated, kSheetFactor), (tile % kSheetColumns) * tileW,
                        (tile / kSheetColumns) * tileH);
    }
    const bool wholly = insideFrame(regionXy, camera.width, camera.height);
    std::printf("%5d  %-4s  %-9s  %8.4f %8.4f %8.4f  %8.4f %8.4f %8.4f %8.4f  %15s  %8.2f\n", i, wholly ? "in" : "-",
                stateName(r.state), r.position[0], r.position[1], r.position[2], r.orientation[0], r.orientation[1],
                r.orientation[2], r.orientation[3], error, ms);

    if (i % kDetectorInterval == 0) {
      const auto detectStart = std::chrono::steady_clock::now();
      const int32_t found = vizarDetectorProcessImage(frame.data(), nullptr);
      const double detectMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - detectStart).count();
      if (found < 0) return fail("vizarDetectorProcessImage", found);
      DetectionResult d{};
      if ((status = vizarDetectorGetResult(&d, databaseId, kPictureModel)) != VIZAR_OK) {
        return fail("vizarDetectorGetResult", status);
      }
      // The corner error against the picture's true corners.
      double h[9];
      testing_support::trueHomography(camera, pose, pictureWidth, pictureHeight, h);
      double trueXy[8], cornerError = 0;
      for (int k = 0; k < 4; ++k) {
        const double u = pictureCorners[k][0], v = pictureCorners[k][1], w = h[6] * u + h[7] * v + h[8];
        trueXy[2 * k] = (h[0] * u + h[1] * v + h[2]) / w;
        trueXy[2 * k + 1] = (h[3] * u + h[4] * v + h[5]) / w;
        cornerError =
            std::max(cornerError, std::hypot(d.corners[k].x - trueXy[2 * k], d.corners[k].y - trueXy[2 * k + 1]));
      }
      std::printf("       detector (picture %s): %s, score %.1f",
                  insideFrame(trueXy, camera.width, camera.height) ? "wholly in view" : "not wholly in view",
                  d.found ? "found" : "not found", d.score);
      if (d.found) {
        std::printf(", corners (%.1f, %.1f) (%.1f, %.1f) (%.1f, %.1f) (%.1f, %.1f), %.1f px from the truth",
                    d.corners[0].x, d.corners[0].y, d.corners[1].x, d.corners[1].y, d.corners[2].x, d.corners[2].y,
                    d.corners[3].x, d.corners[3].y, cornerError);
      }
      std::printf("; %d of %d models found; %.1f ms\n", found, kDatabaseModels, detectMs);
    }
  }
  std::printf("tracked in %d of %d frames\n", tracked, frames);
  if (recognised) {
    std::printf("wholly in view after the first recognition: %d frames, tracked in %d (%.1f %%), within %.0f %% "
                "and %.0f degrees in %d; worst tracked errors %.2f %% and %.2f degrees\n",
                inView, inViewTracked, inView ? 100.0 * inViewTracked / inView : 0.0, 100 * kPositionBound,
                kRotationBound, inViewWithin, 100 * worstPosition, worstRotation);
  }
  written = vizar_demo::writePng(outputDir + "/vizar_demo_sheet.png", sheet) && written;
  if (written) {
    std::printf("annotated frames (true outline green, reported red) and the contact sheet: %s/vizar_demo_*.png\n",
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
  if ((status = vizarTargetUnregister(static_cast<int32_t>(id))) != VIZAR_OK) return fail("vizarTargetUnregister", status);
  if ((status = vizarTerm()) != VIZAR_OK) return fail("vizarTerm", status);
  return written ? 0 : 1;
}
