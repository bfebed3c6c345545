// Small recognition databases for tests and fuzz seeds, made at run time:
// procedural pictures are detected and described, their descriptors grouped
// into a shallow tree, and the result written with the library's writer.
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
