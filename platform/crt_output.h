// The C runtime's standard output, as the libraries use it for their rare
// diagnostics. Everything goes through one sink so tests can capture it.
#pragma once

#include <cstddef>

namespace platform {

// Receives each formatted piece of output. The default sink writes to stdout.
using CrtOutputSink = void (*)(void* userData, const char* text, size_t length);

// Installs a sink (null restores the default). Returns the previous sink and
// its user data through the optional out-pointers.
void crtSetOutputSink(CrtOutputSink sink, void* userData, CrtOutputSink* previous = nullptr,
                      void** previousUserData = nullptr);

int crtPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes text and a newline, like puts.
int crtPuts(const char* text);
// Writes one character, like putchar; returns it as an unsigned char.
int crtPutchar(int c);

}  // namespace platform
