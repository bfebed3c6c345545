/*
 * Compares the printed diagnostics of a target model with exact text. knownModel fills a tiny
 * model with hand-picked values, the printers run under an OutputCapture, and the expected strings
 * are put together from the same values. Missing parts are simulated by setting a pointer of the
 * model to null for one call and then restoring it. The size test works out its total by hand,
 * first without and then with a pyramid.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/output_capture.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/testing/test_target_model.h"

namespace vizar {
namespace {

using testing_support::OutputCapture;

// K = F = S = P = 1, W x H = 2 x 2, with values chosen by hand.
void knownModel(TargetModel& m) {
  // The function returns void because a fatal gtest assertion can only be used in such a function.
  testing_support::TestModelOptions o;
  o.width = 2;
  o.height = 2;
  o.maxEntries = 1;
  ASSERT_TRUE(testing_support::buildTestModel(o, &m));
  // Unlike the 2 x 2 model image, so printing the wrong pair of sizes would show.
  m.header->detModelWidth_ = 400;
  m.header->detModelHeight_ = 300;
  m.header->physicalWidth_ = 0.25f;
  // A different value in each part of the id, so swapped parts would show.
  m.header->id_ = (uint64_t{3} << 48) | (uint64_t{2} << 32) | 77;
  // The third value is the score and the fourth the scale; the listing prints them as 1.0 and then
  // 7.0.
  m.keypoints[0] = {1.5f, 2.0f, 7.0f, 1.0f, 0};
  m.comparisonFirst[0] = 4;
  m.comparisonSecond[0] = 8;
  // Only the offsets are set by hand. The num fields stay as buildTestModel made them, so the
  // tests read them from the model.
  m.histograms[0]->offset = 16;
  m.histograms[1]->offset = 3;
  m.trackingPositions[0] = 1;
  m.trackingPositions[1] = 0;
}

TEST(ModelDiagnostics, HeaderPrint) {
  TargetModel m;
  knownModel(m);
  OutputCapture out;
  ModelHeader::print(*m.header);
  EXPECT_EQ(out.text(),
            "version         : 521 \n"
            "ID              : 844433520066637 \n"
            "model width     : 400 \n"
            "model heigh     : 300 \n"
            "physical width  : 0.250000 \n");
}

TEST(ModelDiagnostics, PrintHeaderWithAndWithoutOptionalLines) {
  TargetModel empty;
  {
    OutputCapture out;
    empty.printHeader();
    EXPECT_EQ(out.text(), "header information is not created.\n");
  }
  TargetModel m;
  knownModel(m);
  const std::string plain =
      "version        : 9.2 \n"
      "detModelWidth_ : 400 \n"
      "detModelHeight_: 300 \n"
      "physicalWidth_ : 0.250000 \n"
      "id_            : 3-2-77 (844433520066637)\n";
  {
    OutputCapture out;
    m.printHeader();
    EXPECT_EQ(out.text(), plain);
  }
  // Stored as a float slightly above 12.345, which is why two decimals give 12.35.
  m.setScore(12.345f);
  // Bit 16 marks the model as compressed. It lies above the version numbers, so the version line
  // still reads 9.2 and the plain text stays a prefix of the new output.
  m.header->version_ |= 1u << 16;
  {
    OutputCapture out;
    m.printHeader();
    EXPECT_EQ(out.text(), plain + "compressed     : y\nscore          : 12.35 \n");
  }
}

TEST(ModelDiagnostics, PrintModelSections) {
  TargetModel m;
  knownModel(m);
  const int num1 = m.histograms[1]->num;
  const std::string keypoints =
      "[keypoints]\n"
      "number of keypoints : 1\n"
      "(u, v, scl, scr, idx) - (1.500000, 2.000000, 1.000000, 7.000000, 0)\n"
      "\n";
  const std::string comparisons =
      "[comparison position]\n"
      "number of comparison position : 1\n"
      "(4, 8)\n"
      "\n";
  const std::string distribution = "[distribution]\nnumber of compact distribution : 2\nnum : " +
                                   std::to_string(m.histograms[0]->num) +
                                   ", offset : 16\nnum : " + std::to_string(num1) +
                                   ", offset : 3\n\n";
  const std::string tracking =
      "[tracking position]\n"
      "number of tracking position : 1\n"
      "(1, 0)\n";
  {
    OutputCapture out;
    m.printModel();
    EXPECT_EQ(out.text(), keypoints + comparisons + distribution + tracking);
  }
  // Each missing piece stops the listing with its line.
  int32_t* positions = m.trackingPositions;
  // The cases go from the last section back to the first, so each expected listing is one section
  // shorter than the one before.
  m.trackingPositions = nullptr;
  {
    OutputCapture out;
    m.printModel();
    EXPECT_EQ(out.text(), keypoints + comparisons + distribution +
                              "tracking-positions are not created.\n");
  }
  // Each pointer is put back before the next case, so that just one array is missing at a time and
  // the model has its arrays again when it is destroyed.
  m.trackingPositions = positions;
  SparseHistogram** histograms = m.histograms;
  m.histograms = nullptr;
  {
    OutputCapture out;
    m.printModel();
    EXPECT_EQ(out.text(), keypoints + comparisons + "sparse histograms are not created.\n");
  }
  m.histograms = histograms;
  uint32_t* second = m.comparisonSecond;
  // One missing half of the pairs is enough to end the listing; comparisonFirst is still set here.
  m.comparisonSecond = nullptr;
  {
    OutputCapture out;
    m.printModel();
    EXPECT_EQ(out.text(), keypoints + "comparison-positions are not created.\n");
  }
  m.comparisonSecond = second;
  ModelKeypoint* kps = m.keypoints;
  m.keypoints = nullptr;
  {
    OutputCapture out;
    m.printModel();
    EXPECT_EQ(out.text(), "detection-keypoints are not created.\n");
  }
  m.keypoints = kps;
  TargetModel empty;
  OutputCapture out;
  empty.printModel();
  EXPECT_EQ(out.text(), "header information is not created.\n");
}

TEST(ModelDiagnostics, PrintSizes) {
  TargetModel m;
  knownModel(m);
  uint64_t entries = 0;
  for (int i = 0; i < 2; ++i) entries += m.histograms[i]->num;
  uint64_t total = 0;
  {
    OutputCapture out;
    ASSERT_TRUE(m.printSizes(total, false));
    // The quiet call must fill in total without printing.
    EXPECT_EQ(out.text(), "");
  }
  // No pyramid: 8 bytes for it.
  const uint64_t hist = 2 * (entries + 2) + 8 * 2 + 8;
  // In section order: header 600, comppos 8 + 16, histograms, keypoint 20 + 8, image 2 * 2 + 8,
  // absent pyramid 8, one tracking position 8 + 8, one grid level 4 + 8, empty extra data 8.
  const uint64_t withoutPyramid = 600 + 24 + hist + 28 + 12 + 8 + 16 + 12 + 8;
  EXPECT_EQ(total, withoutPyramid);

  m.pyramid = hookNew<ModelPyramid>();
  ASSERT_TRUE(m.pyramid->build(m.modelImage, 2, 2, 4));
  uint64_t pyramidSize = 0;
  ASSERT_TRUE(m.pyramid->serializedSize(&pyramidSize));
  EXPECT_EQ(pyramidSize, 20u + 104u + 1u);  // level 1 is 1 x 1, the rest empty
  OutputCapture out;
  ASSERT_TRUE(m.printSizes(total, true));
  // The 8 bytes beside the pyramid were already counted while it was absent, so the total grows by
  // the serialized size alone.
  EXPECT_EQ(total, withoutPyramid + pyramidSize);
  const std::string expected = "[HEADER]\n"
                               "         header : 600\n"
                               "[DETECTION]\n"
                               "        comppos : 24\n"
                               "    sparse hist : " + std::to_string(hist) + "\n"
                               "       keypoint : 28\n"
                               "[TRACKING]\n"
                               "    model image : 12\n"
                               "  model pyramid : " + std::to_string(pyramidSize + 8) + "\n"
                               "        keypont : 16\n"
                               "     grid level : 12\n"
                               "[EXTRA]\n"
                               "     extra info : 8\n"
                               "[RF DICT]\n"
                               "            all : " + std::to_string(total) + "\n";
  EXPECT_EQ(out.text(), expected);

  TargetModel empty;
  // A value other than zero, to show that the failing call clears it.
  total = 5;
  EXPECT_FALSE(empty.printSizes(total, true));
  EXPECT_EQ(total, 0u);
}

}  // namespace
}  // namespace vizar
