// The trained models the face library needs, carried inside libmien as
// eleven chunks one after another, each on a 16-byte boundary. libmien never
// parses them; it passes their addresses to the face library.
#pragma once

#include <cstdint>

namespace mien {

struct ModelChunkHeader {
  char tag[4];
  uint32_t size;  // the whole chunk, header included
  char type[8];   // space-padded
  uint8_t reserved[16];
};
static_assert(sizeof(ModelChunkHeader) == 32);

inline constexpr int32_t kModelChunkCount = 11;

// Stored positions of the chunks that are not detection dictionaries.
inline constexpr int32_t kAttributeChunk = 0;
inline constexpr int32_t kFeatureChunk = 7;
inline constexpr int32_t kVerifyChunk = 8;     // "PART" "CHK3": the four-landmark check
inline constexpr int32_t kLandmarkChunk = 9;   // "PART" "PD33": landmark estimation
inline constexpr int32_t kShapeChunk = 10;

// The chunk at stored position 0..10, or null.
const ModelChunkHeader* modelChunk(int32_t position);

// Detection dictionary 0..5, or null for any other index.
const void* selectFaceDictionary(uint32_t index);

}  // namespace mien
