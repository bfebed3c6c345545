// libFuzzer entry of the demo's image reader (PGM and PNG): any bytes give a
// status, an accepted picture has the size its header promised, a refused
// one leaves nothing behind, and libpng's blocks are all returned.
#include <cstdint>
#include <cstdlib>

#include "vizar/targets/demo_image.h"
#include "vizar/targets/png_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vizar_demo::GreyImage image;
  const vizar_demo::ImageStatus status = vizar_demo::parseImage(data, size, &image);
  const bool sized = image.width >= 1 && image.width <= vizar_demo::kMaxImageSide && image.height >= 1 &&
                     image.height <= vizar_demo::kMaxImageSide &&
                     image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  if (status == vizar_demo::ImageStatus::Ok ? !sized : !image.pixels.empty() || image.width != 0) std::abort();
  if (vizar_demo::pngReaderLiveBlocks() != 0) std::abort();
  return 0;
}
