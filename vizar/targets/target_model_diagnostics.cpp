// Debug printers of a target model; nothing in the library calls them.
#include <sys/types.h>

#include "platform/crt_output.h"
#include "vizar/targets/target_model.h"

namespace vizar {

using platform::crtPrintf;
using platform::crtPutchar;
using platform::crtPuts;

// Variadic arguments are not converted to match the format, so each field is cast to the type its
// specifier reads. The labels and the space before each newline are compared literally by the
// tests.
void ModelHeader::print(const ModelHeader& header) {
  crtPrintf("version         : %d \n", static_cast<int32_t>(header.version_));
  crtPrintf("ID              : %lld \n", static_cast<long long>(header.id_));
  crtPrintf("model width     : %d \n", static_cast<int32_t>(header.detModelWidth_));
  crtPrintf("model heigh     : %d \n", static_cast<int32_t>(header.detModelHeight_));
  crtPrintf("physical width  : %f \n", static_cast<double>(header.physicalWidth_));
}

void TargetModel::printHeader() const {
  if (!header) {
    crtPuts("header information is not created.");
    return;
  }
  const ModelHeader& h = *header;
  // A version_ of 521 (0x209) prints as 9.2.
  crtPrintf("version        : %d.%d \n", static_cast<int32_t>(majorVersion()),
            static_cast<int32_t>(minorVersion()));
  crtPrintf("detModelWidth_ : %d \n", static_cast<int32_t>(h.detModelWidth_));
  crtPrintf("detModelHeight_: %d \n", static_cast<int32_t>(h.detModelHeight_));
  crtPrintf("physicalWidth_ : %f \n", static_cast<double>(h.physicalWidth_));
  // The id appears in its parts, highest first, and then whole: (3 << 48) | (2 << 32) | 77 prints
  // as 3-2-77 (844433520066637).
  crtPrintf("id_            : %d-%d-%d (%lld)\n", static_cast<int32_t>(getIdPart2()),
            static_cast<int32_t>(getIdPart1()), getIdPart0(), static_cast<long long>(h.id_));
  if (isCompressed()) crtPuts("compressed     : y");
  if (hasScore()) crtPrintf("score          : %5.2f \n", static_cast<double>(h.score_));
}

// Prints the sections in a fixed order and stops at the first missing array with a line naming it;
// the sections before it have already been printed.
void TargetModel::printModel() const {
  if (!header) {
    crtPuts("header information is not created.");
    return;
  }
  const ModelHeader& h = *header;
  if (!keypoints) {
    crtPuts("detection-keypoints are not created.");
    return;
  }
  crtPuts("[keypoints]");
  crtPrintf("number of keypoints : %d\n", h.keypointCount_);
  // Lists the unused slots too, and prints scl before scr although the struct holds them the other
  // way round.
  for (int32_t i = 0; i < h.keypointCount_; ++i) {
    const ModelKeypoint& kp = keypoints[i];
    crtPrintf("(u, v, scl, scr, idx) - (%f, %f, %f, %f, %d)\n", static_cast<double>(kp.u),
              static_cast<double>(kp.v), static_cast<double>(kp.scl), static_cast<double>(kp.scr),
              kp.idx);
  }
  crtPutchar('\n');

  if (!comparisonFirst || !comparisonSecond) {
    crtPuts("comparison-positions are not created.");
    return;
  }
  const int32_t tests = h.fernCount_ * h.testsPerFern_;
  crtPuts("[comparison position]");
  crtPrintf("number of comparison position : %d\n", tests);
  for (int32_t i = 0; i < tests; ++i)
    crtPrintf("(%d, %d)\n", static_cast<int32_t>(comparisonFirst[i]),
              static_cast<int32_t>(comparisonSecond[i]));
  crtPutchar('\n');

  if (!histograms) {
    crtPuts("sparse histograms are not created.");
    return;
  }
  // One histogram for each outcome of a fern's tests, so 2 to the power testsPerFern_ per fern: 30
  // ferns of 10 tests give 30 * 1024 = 30720.
  const int32_t records = h.fernCount_ << h.testsPerFern_;
  crtPuts("[distribution]");
  crtPrintf("number of compact distribution : %d\n", records);
  for (int32_t i = 0; i < records; ++i)
    crtPrintf("num : %d, offset : %d\n", histograms[i]->num, histograms[i]->offset);
  crtPutchar('\n');

  if (!trackingPositions) {
    crtPuts("tracking-positions are not created.");
    return;
  }
  crtPuts("[tracking position]");
  crtPrintf("number of tracking position : %d\n", h.trackingPositionCount_);
  for (int32_t i = 0; i < h.trackingPositionCount_; ++i)
    crtPrintf("(%d, %d)\n", trackingPositions[2 * i], trackingPositions[2 * i + 1]);
}

// Adds up the size of each section from the header counts and the histograms. total is cleared
// first, so a false return leaves it at 0.
bool TargetModel::printSizes(uint64_t& total, bool verbose) const {
  total = 0;
  if (!header) return false;
  const ModelHeader& h = *header;
  // Widened to 64 bits before the shift, so a large fern or test count does not overflow a 32-bit
  // value.
  const uint64_t records = static_cast<uint64_t>(static_cast<uint32_t>(h.fernCount_))
                           << static_cast<uint32_t>(h.testsPerFern_);
  // A model without records may lack the histogram array; otherwise the loop below reads through
  // each pointer.
  if (records > 0 && !histograms) return false;
  uint64_t entries = 0;
  for (uint64_t i = 0; i < records; ++i) entries += histograms[i]->num;
  const uint64_t fs = static_cast<uint64_t>(static_cast<uint32_t>(h.fernCount_)) *
                      static_cast<uint32_t>(h.testsPerFern_);
  uint64_t pyramidSize = 0;
  // A missing pyramid, or one whose size cannot be given, counts as its 8 extra bytes alone.
  const bool havePyramid = pyramid && pyramid->serializedSize(&pyramidSize);
  // Sections other than the header carry 8 extra bytes, the comparison positions 16. With 30 ferns
  // of 10 tests, 100 keypoints and a 320 x 240 image, comppos is 8 * 300 + 16 = 2416, keypoint 20
  // * 100 + 8 = 2008 and model image 76800 + 8 = 76808.
  const uint64_t sizes[9] = {
      600,
      8 * fs + 16,
      2 * (entries + records) + 8 * records + 8,
      20 * static_cast<uint64_t>(static_cast<uint32_t>(h.keypointCount_)) + 8,
      static_cast<uint64_t>(h.modelWidth_) * h.modelHeight_ + 8,
      havePyramid ? pyramidSize + 8 : 8,
      8 * static_cast<uint64_t>(static_cast<uint32_t>(h.trackingPositionCount_)) + 8,
      4 * static_cast<uint64_t>(static_cast<uint32_t>(h.gridLevelCount_)) + 8,
      static_cast<uint64_t>(static_cast<uint32_t>(h.extraSize_)) + 8};
  for (uint64_t size : sizes) total += size;
  // The total is complete by now, so quiet and verbose calls give the same figure.
  if (!verbose) return true;
  // In the order of sizes, since one index reads both. Entry 6 is the tracking positions, and its
  // spelling is part of the tested output.
  static const char* const kLabels[9] = {"header",        "comppos",    "sparse hist",
                                         "keypoint",      "model image", "model pyramid",
                                         "keypont",       "grid level", "extra info"};
  auto line = [](const char* label, uint64_t size) {
    // %zd reads a signed size, hence the cast to ssize_t. The width of 15 lines up the colons.
    crtPrintf("%15s : %zd\n", label, static_cast<ssize_t>(size));
  };
  crtPuts("[HEADER]");
  line(kLabels[0], sizes[0]);
  crtPuts("[DETECTION]");
  for (int i = 1; i <= 3; ++i) line(kLabels[i], sizes[i]);
  crtPuts("[TRACKING]");
  for (int i = 4; i <= 7; ++i) line(kLabels[i], sizes[i]);
  crtPuts("[EXTRA]");
  line(kLabels[8], sizes[8]);
  crtPuts("[RF DICT]");
  line("all", total);
  return true;
}

}  // namespace vizar
