// libFuzzer entry of the demo's PGM reader: any bytes give a status, and an
// accepted picture has the size its header promised.
#include <cstdint>
#include <cstdlib>

#include "vizar/targets/pgm_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vizar_demo::GreyImage image;
  const vizar_demo::PgmStatus status = vizar_demo::parsePgm(data, size, &image);
  const bool sized = image.width >= 1 && image.width <= vizar_demo::kMaxPgmSide && image.height >= 1 &&
                     image.height <= vizar_demo::kMaxPgmSide &&
                     image.pixels.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) &&
                     image.pixels.size() <= size;
  if (status == vizar_demo::PgmStatus::Ok ? !sized : !image.pixels.empty() || image.width != 0) std::abort();
  return 0;
}
