// Collects everything printed through the C runtime stand-in while it lives,
// then restores the sink that was installed before.
#pragma once

#include <string>

#include "platform/crt_output.h"

namespace testing_support {

class OutputCapture {
 public:
  OutputCapture() { platform::crtSetOutputSink(&append, this, &previous_, &previousUser_); }
  ~OutputCapture() { platform::crtSetOutputSink(previous_, previousUser_); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static void append(void* self, const char* text, size_t length) {
    static_cast<OutputCapture*>(self)->text_.append(text, length);
  }

  std::string text_;
  platform::CrtOutputSink previous_ = nullptr;
  void* previousUser_ = nullptr;
};

}  // namespace testing_support
