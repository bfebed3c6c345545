#include "mien/model_chunks.h"

#include "platform/mienbase.h"

namespace mien {
namespace {

// A chunk: its header, the face library's parameters, then zeros up to the
// chunk's size. alignas(16) starts the next chunk on the following boundary.
template <uint32_t Size>
struct alignas(16) Chunk {
  ModelChunkHeader header;
  MienbaseChunkParams params;
  uint8_t padding[Size - sizeof(ModelChunkHeader) - sizeof(MienbaseChunkParams)];
};

struct Chunks {
  Chunk<632788> attributes;
  Chunk<43604> face0;
  Chunk<134980> face2;
  Chunk<124956> face3;
  Chunk<78876> face1;
  Chunk<187092> face4;
  Chunk<268492> face5;
  Chunk<241196> feature;
  Chunk<1532> verify;
  Chunk<824396> landmarks;
  Chunk<20028> shape;
};

#define MIEN_TAG(a, b, c, d) {a, b, c, d}
#define MIEN_PD33 {'P', 'D', '3', '3', ' ', ' ', ' ', ' '}

// Work areas of the face library: pixels x eighths / 8 + extra bytes; the
// detection dictionaries differ by their extra bytes.
constexpr MienbaseChunkParams params(uint32_t role, uint32_t eighths, uint32_t extra,
                                     uint32_t variant = 0) {
  return {MIENBASE_CHUNK_MAGIC, role, eighths, extra, variant, {0, 0, 0}};
}

constexpr MienbaseChunkParams face(uint32_t dictionary) {
  return params(MIENBASE_ROLE_DETECT, 40, 4096 + 256 * dictionary, dictionary);
}

const Chunks kChunks = {
    {{MIEN_TAG('A', 'T', 'T', 'R'), 632788, MIEN_PD33, {}}, params(MIENBASE_ROLE_ATTRIBUTES, 2, 2048), {}},
    {{MIEN_TAG('F', 'A', 'C', 'E'), 43604, MIEN_PD33, {}}, face(0), {}},
    {{MIEN_TAG('F', 'A', 'C', 'E'), 134980, MIEN_PD33, {}}, face(2), {}},
    {{MIEN_TAG('F', 'A', 'C', 'E'), 124956, MIEN_PD33, {}}, face(3), {}},
    {{MIEN_TAG('F', 'A', 'C', 'E'), 78876, MIEN_PD33, {}}, face(1), {}},
    {{MIEN_TAG('F', 'A', 'C', 'E'), 187092, MIEN_PD33, {}}, face(4), {}},
    {{MIEN_TAG('F', 'A', 'C', 'E'), 268492, MIEN_PD33, {}}, face(5), {}},
    {{MIEN_TAG('F', 'E', 'A', 'T'), 241196, {'S', 'V', 'M', '3', ' ', ' ', ' ', ' '}, {}},
     params(MIENBASE_ROLE_FEATURE, 0, 16384), {}},
    {{MIEN_TAG('P', 'A', 'R', 'T'), 1532, {'C', 'H', 'K', '3', ' ', ' ', ' ', ' '}, {}},
     params(MIENBASE_ROLE_VERIFY, 0, 0), {}},
    {{MIEN_TAG('P', 'A', 'R', 'T'), 824396, MIEN_PD33, {}}, params(MIENBASE_ROLE_LANDMARKS, 1, 8192), {}},
    // The shape chunk's reserved byte at header offset 26 is 40.
    {{MIEN_TAG('S', 'H', 'P', 'M'), 20028, {'v', '1', '0', '4', 'F', 'R', 'N', 'T'},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0, 0}},
     params(MIENBASE_ROLE_SHAPE, 8, 1024), {}},
};

#undef MIEN_TAG
#undef MIEN_PD33

const ModelChunkHeader* const kStored[kModelChunkCount] = {
    &kChunks.attributes.header, &kChunks.face0.header, &kChunks.face2.header,
    &kChunks.face3.header,      &kChunks.face1.header, &kChunks.face4.header,
    &kChunks.face5.header,      &kChunks.feature.header, &kChunks.verify.header,
    &kChunks.landmarks.header,  &kChunks.shape.header,
};

// Stored position of detection dictionary i.
constexpr int32_t kDictionaryPosition[6] = {1, 4, 2, 3, 5, 6};

}  // namespace

const ModelChunkHeader* modelChunk(int32_t position) {
  return position >= 0 && position < kModelChunkCount ? kStored[position] : nullptr;
}

const void* selectFaceDictionary(uint32_t index) {
  return index < 6 ? kStored[kDictionaryPosition[index]] : nullptr;
}

}  // namespace mien
