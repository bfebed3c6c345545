// The demo's reader of PNG files, over libpng (for the demo only, never in
// a library). The picture's size is read from the header and checked before
// libpng sees the file; libpng's own limits are set as well, and every error
// it raises comes back as a status. Every layout is converted to 8-bit grey:
// colour by libpng's default weights, 16-bit samples scaled to 8 bits,
// samples below 8 bits stretched to 0..255, palettes expanded, and alpha
// (or a transparent colour) dropped, so a pixel keeps the colour stored
// under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vizar/targets/demo_image.h"

namespace vizar_demo {

// Parses a whole PNG file held in memory; bytes after its end are ignored.
// Anything without the PNG signature (or a prefix of it) is UnknownFormat.
// On failure *out is left empty.
ImageStatus parsePng(const uint8_t* data, size_t size, GreyImage* out);

// Blocks libpng holds from the reader's allocator: 0 whenever no parse
// runs, so tests and the fuzz target see that an error leaks nothing.
int64_t pngReaderLiveBlocks();
// The largest block libpng was given since the last call (for tests).
uint64_t takePngReaderLargestBlock();
// For the tests of the failure paths: the nth allocation from now on (1 the
// next one) fails; 0 fails none.
void failPngReaderAllocation(int64_t nth);

}  // namespace vizar_demo
