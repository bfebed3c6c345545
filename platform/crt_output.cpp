/*
 * Formats or forwards text to one replaceable sink held in module-wide state. The sink gets a
 * pointer and a length, and the text is only valid during the call, since it may sit in a stack
 * buffer or in a heap block freed right after.
 */
#include "platform/crt_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

void stdoutSink(void*, const char* text, size_t length) {
  fwrite(text, 1, length, stdout);
  fflush(stdout);
}

CrtOutputSink g_sink = stdoutSink;
void* g_sinkUserData = nullptr;

}  // namespace

void crtSetOutputSink(CrtOutputSink sink, void* userData, CrtOutputSink* previous,
                      void** previousUserData) {
  // The old pair is handed out before it is overwritten, so a caller can restore it later.
  if (previous) *previous = g_sink;
  if (previousUserData) *previousUserData = g_sinkUserData;
  g_sink = sink ? sink : stdoutSink;
  g_sinkUserData = sink ? userData : nullptr;
}

int crtPrintf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first formatting pass uses up args; the copy serves a second pass for long text.
  va_copy(copy, args);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(copy);
    return length;
  }
  // The terminator needs a byte, so 511 characters still fit and 512 go to the heap.
  if (static_cast<size_t>(length) < sizeof small) {
    g_sink(g_sinkUserData, small, static_cast<size_t>(length));
  } else {
    // Long diagnostics are rare; when no memory is left the truncated text still goes out.
    char* big = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (big) {
      vsnprintf(big, static_cast<size_t>(length) + 1, format, copy);
      g_sink(g_sinkUserData, big, static_cast<size_t>(length));
      free(big);
    } else {
      // Sends the first 511 characters, yet the full length is still returned.
      g_sink(g_sinkUserData, small, sizeof small - 1);
    }
  }
  va_end(copy);
  return length;
}

int crtPuts(const char* text) {
  size_t length = strlen(text);
  g_sink(g_sinkUserData, text, length);
  g_sink(g_sinkUserData, "\n", 1);
  return static_cast<int>(length + 1);
}

int crtPutchar(int c) {
  const char ch = static_cast<char>(c);
  g_sink(g_sinkUserData, &ch, 1);
  return static_cast<unsigned char>(ch);
}

}  // namespace platform
