/*
 * Swaps in a sink that appends to a string, then compares everything captured in one go.
 */
#include "platform/crt_output.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

void appendTo(void* userData, const char* text, size_t length) {
  static_cast<std::string*>(userData)->append(text, length);
}

TEST(CrtOutput, SinkCapturesPrintfAndPuts) {
  std::string captured;
  CrtOutputSink previous = nullptr;
  void* previousUser = nullptr;
  crtSetOutputSink(appendTo, &captured, &previous, &previousUser);
  // The text is 19 characters plus the newline.
  EXPECT_EQ(crtPrintf("OUT_OF_MEMORY at %d\n", 42), 20);
  crtPuts("done");
  EXPECT_EQ(crtPutchar('\n'), '\n');
  EXPECT_EQ(crtPutchar(0x1FF), 0xFF);
  // 2000 characters exceed the 512-byte stack buffer and so take the heap path.
  std::string longText(2000, 'x');
  crtPrintf("%s", longText.c_str());
  // The sink must be restored before the captured string goes out of scope.
  crtSetOutputSink(previous, previousUser);
  EXPECT_EQ(captured, "OUT_OF_MEMORY at 42\ndone\n\n\xFF" + longText);
}

}  // namespace
}  // namespace platform
