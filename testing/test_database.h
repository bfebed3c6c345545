// Small recognition databases for tests, fuzz seeds and the demo, made at run
// time: procedural pictures (and optionally one picture of the caller's) are
// detected and described, their descriptors grouped into a shallow tree, and
// the result written with the library's writer.
#pragma once

#include <cstdint>
#include <vector>

#include "vizar/features/recognition_database.h"
#include "vizar/features/vocabulary_database.h"

namespace testing_support {

struct TestDatabaseOptions {
  int32_t modelCount = 2;
  int32_t width = 160;
  int32_t height = 120;
  uint32_t seed = 1;
  int32_t maxRecordsPerModel = 32;  // at most 128
  int32_t branchFactor = 4;         // 2 .. 10
  // A caller's picture (8-bit grey, rows packed, borrowed for the build)
  // that becomes model givenIndex in place of that procedural one, at its
  // own size; the procedural pictures around it keep width x height. Null:
  // every model is procedural. givenIndex outside [0, modelCount) or a size
  // below 16 fails the build.
  const uint8_t* givenPicture = nullptr;
  int32_t givenWidth = 0;
  int32_t givenHeight = 0;
  int32_t givenIndex = 0;
};

// Fills an empty database with owned parts. False when a picture gives no
// features or memory cannot be had (the database then holds what was made).
bool buildTestDatabase(const TestDatabaseOptions& options, vizar::RecognitionDatabase* database);

// The file bytes of buildTestDatabase's database; empty when it fails.
std::vector<uint8_t> writeTestDatabase(const TestDatabaseOptions& options);

// The bytes writeRecognitionDatabase gives for database; empty on failure.
std::vector<uint8_t> writeDatabaseBytes(const vizar::RecognitionDatabase& database);

// A small vocabulary database: a root over `leaves` leaves in 8 dimensions,
// each leaf standing for one keypoint of one of two models, node weights,
// two model vectors and two entries. False when memory cannot be had.
bool buildTestVocabularyDatabase(int32_t leaves, vizar::VocabularyDatabase* database);

// The file bytes of buildTestVocabularyDatabase's database; empty on failure.
std::vector<uint8_t> writeTestVocabularyDatabase(int32_t leaves);

}  // namespace testing_support
