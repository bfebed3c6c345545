// Target models for tests, fuzz seeds and benchmarks, made at run time: the
// counts are chosen, the contents drawn from crtRand after a seed (every
// value within what the reader accepts), and the file written with the
// library's own writer.
#pragma once

#include <cstdint>
#include <vector>

#include "vizar/targets/target_model.h"

namespace testing_support {

struct TestModelOptions {
  uint32_t major = 9;
  uint32_t minor = 2;
  int32_t keypoints = 1;  // K
  int32_t ferns = 1;      // F
  int32_t tests = 1;      // S
  uint32_t width = 1;     // W
  uint32_t height = 1;    // H
  int32_t positions = 1;  // P
  int32_t gridLevels = 1; // L (1 for version 8)
  int32_t extraBytes = 0; // E
  int32_t patchRadius = 1;
  uint32_t detWidth = 1;
  uint32_t detHeight = 1;
  float physicalWidth = 0.0f;
  int32_t maxEntries = 0;  // histogram entries per record, at most
  uint32_t verificationEnabled = 0;
  uint32_t seed = 1;
};

// Fills an empty model. False when memory cannot be had.
bool buildTestModel(const TestModelOptions& options, vizar::TargetModel* model);

// The file bytes of buildTestModel's model; empty on failure.
std::vector<uint8_t> writeTestModel(const TestModelOptions& options);

// A few small models of both versions with every section populated: the
// starting points of the fuzz target and its driver.
std::vector<TestModelOptions> seedModelOptions();

// One to four random edits of a model file, drawn from crtRand: a flipped
// bit, a random byte, an interesting value in a header field, a cut or an
// inserted byte. Never leaves the file empty.
void mutateModelBytes(std::vector<uint8_t>& bytes);

// The bytes TargetModel::save gives for model; empty on failure.
std::vector<uint8_t> modelBytes(const vizar::TargetModel& model);

}  // namespace testing_support
