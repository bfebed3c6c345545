// Image records allocated one by one through the allocator hooks, and counted
// arrays of pointers to them: the building blocks of every pyramid and patch
// set of the target code.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

// An empty image record from the hooks; null when the hooks fail.
Image* newImageRecord();

// Releases the record's pixels (borrowed ones stay with their owner), frees
// the record and sets the pointer to null. Nothing for null.
void deleteImageRecord(Image*& image);

// Deletes the first n records of a counted array of image pointers (null
// entries skipped, never more than the array holds), frees the array and sets
// the pointer to null. Nothing for a null array.
void freeImageArray(Image**& array, uint64_t n);

// Every record of the array: freeImageArray with the array's own count.
void freeWholeImageArray(Image**& array);

// width x height one-byte pixels in 64 bits; false when that cannot be an
// image buffer (negative sizes included).
bool grayByteCount(int64_t width, int64_t height, uint64_t* bytes);

}  // namespace vizar
