/*
 * Fills, checks and converts the configuration record. fillDefaultConfig copies seven detection
 * words out of the face library's default block, and buildDetectParams later writes all twelve
 * back over a fresh copy of that block. Both find a word through detectWordOffset, so the two
 * directions agree on the layout. checkConfig judges the record alone and makes no correction;
 * buildDetectParams does not call it, so a caller has to check first.
 */
#include "mien/face_config.h"

#include <cstring>
#include <initializer_list>

#include "mien/model_chunks.h"

namespace mien {
namespace {

// Copying the bytes reinterprets the bits without breaking aliasing rules: 0x3F000000 becomes
// 0.5f, not a large number.
float wordAsFloat(uint32_t word) {
  float value = 0.0f;
  std::memcpy(&value, &word, 4);
  return value;
}

// NaN fails every range.
bool inRange(float value, float low, float high) { return value >= low && value <= high; }

}  // namespace

// Words 1 and 2 are stored in swapped order; from k = 3 the offsets run in steps of four, so k =
// 10 gives 0x14 + 28 = 0x30.
int32_t detectWordOffset(int32_t k) {
  if (k == 0) return 0x08;
  if (k == 1) return 0x10;
  if (k == 2) return 0x0C;
  if (k == 11) return 0x34;
  return 0x14 + 4 * (k - 3);
}

int32_t fillDefaultConfig(MienConfig* config) {
  MienbaseDetectParams defaults;
  if (mienbaseGetDefaultDetectParams(&defaults) != 0) return -1;
  MienConfig c;
  std::memset(&c, 0, sizeof(c));
  // Words 3, 4, 7, 8 and 11 keep the zero from memset, not the library's value, and zero passes
  // the checks on 7, 8 and 11.
  for (int32_t k : {0, 1, 2, 5, 6, 9, 10}) c.detectWord[k] = defaults.word[detectWordOffset(k) / 4];
  c.maxDetections = 32;
  c.detectDictionary = 4;
  c.landmarkSearch = {0.841f, 2.0f, 0.0f, 2, 2, 0.3f};
  c.landmarkDictionary = 4;
  c.confirmScore = 90.0f;
  c.confirmFrames = 5;
  c.rejectScore = 50.0f;
  c.rejectFrames = 10;
  c.sampleUpdate = 1;
  c.lostLimit = 15;
  c.shapeParam = 52.0f;
  c.fullUpdatePeriod = 30;
  c.identifyPeriod = 15;
  c.attributePeriod = 5;
  c.identifyEnabled = 1;
  c.attributesEnabled = 1;
  *config = c;
  return 0;
}

bool detectionSectionValid(const MienConfig& config) {
  return config.maxDetections >= 1 && inRange(wordAsFloat(config.detectWord[7]), 0.0f, 0.5f) &&
         inRange(wordAsFloat(config.detectWord[8]), 0.0f, 0.5f) &&
         inRange(wordAsFloat(config.detectWord[9]), 0.0f, 1.0f) && config.detectWord[11] <= 1;
}

bool identificationSectionValid(const MienConfig& config) {
  return config.confirmScore >= 0.0f && config.rejectScore >= 0.0f && config.confirmFrames >= 1 &&
         config.rejectFrames >= 1;
}

// A negative dictionary number turns into a huge unsigned value in the cast, so -1 is refused just
// as 6 is.
int32_t checkConfig(const MienConfig& config) {
  bool valid = config.fullUpdatePeriod >= 1 && config.fullUpdatePeriod <= 600 &&
               config.identifyPeriod >= 1 && config.attributePeriod >= 1 &&
               inRange(config.shapeParam, 40.0f, 100.0f) && detectionSectionValid(config) &&
               identificationSectionValid(config) &&
               selectFaceDictionary(static_cast<uint32_t>(config.detectDictionary)) &&
               selectFaceDictionary(static_cast<uint32_t>(config.landmarkDictionary));
  return valid ? 0 : MIEN_ERROR_INVALID_ARGUMENT;
}

// The block is built locally, so out is written only on success.
int32_t buildDetectParams(const MienConfig& config, MienbaseDetectParams* out) {
  MienbaseDetectParams block;
  if (mienbaseGetDefaultDetectParams(&block) != 0) return -1;
  for (int32_t k = 0; k < 12; ++k) block.word[detectWordOffset(k) / 4] = config.detectWord[k];
  block.word[0x38 / 4] = 0;
  *out = block;
  return 0;
}

}  // namespace mien
