/*
 * Creates and frees image records and counted pointer arrays through the allocator hooks,
 * releasing pixels before their record and records before the array that points to them.
 */
#include "vizar/targets/image_records.h"

#include "vizar/core/allocator_hooks.h"

namespace vizar {

Image* newImageRecord() { return hookNew<Image>(); }

void deleteImageRecord(Image*& image) {
  if (!image) return;
  image->release();
  hookDelete(image);
  image = nullptr;
}

void freeImageArray(Image**& array, uint64_t n) {
  if (!array) return;
  const uint64_t held = countedBlockCount(array);
  if (n > held) n = held;
  // Records past n are not deleted although the array holding their pointers is freed.
  for (uint64_t k = 0; k < n; ++k) deleteImageRecord(array[k]);
  freeCountedBlock(array);
  array = nullptr;
}

void freeWholeImageArray(Image**& array) {
  if (array) freeImageArray(array, countedBlockCount(array));
}

bool grayByteCount(int64_t width, int64_t height, uint64_t* bytes) {
  // Must come before the casts, which would turn -1 into a huge unsigned size.
  if (width < 0 || height < 0) return false;
  return imageByteCount(static_cast<uint64_t>(width), static_cast<uint64_t>(height), 1, bytes);
}

}  // namespace vizar
