// The configuration record: its defaults, the checks the initialisation runs
// on it, and the face library's detection parameter block built from it.
#pragma once

#include <cstdint>

#include "mien/mien.h"
#include "platform/mienbase.h"

namespace mien {

// Byte offset in the detection parameter block of detectWord[k] (k = 0..11).
int32_t detectWordOffset(int32_t k);

// The defaults, detectWord taken from the face library's default block.
// Returns 0, or -1 when the library refuses its defaults (config untouched).
int32_t fillDefaultConfig(MienConfig* config);

// The detection section: maxDetections >= 1, detectWord[7] and [8] f32 in
// 0..0.5, detectWord[9] f32 in 0..1, detectWord[11] 0 or 1.
bool detectionSectionValid(const MienConfig& config);
// The identification section: both scores >= 0 (not NaN), both frame
// counts >= 1.
bool identificationSectionValid(const MienConfig& config);
// Every check of the initialisation on the record alone (both sections, the
// periods, shapeParam 40..100, both dictionaries 0..5): 0 or
// MIEN_ERROR_INVALID_ARGUMENT.
int32_t checkConfig(const MienConfig& config);

// The library's defaults with the configuration's words written over them
// and the word at 0x38 cleared. Returns 0, or -1 when the library fails.
int32_t buildDetectParams(const MienConfig& config, MienbaseDetectParams* out);

}  // namespace mien
