// Model building from one grey picture: a complete TargetModel with the
// picture's stable blob keypoints, ferns trained to recognise the best of
// them, a model image with its tracking points by grid level and its 4-level
// pyramid. An offline operation for tools, tests and demos; the library's
// interface does not reach it. It prints progress and errors on the C
// runtime's standard output.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"
#include "vizar/targets/target_model.h"

namespace vizar {

// Builds a model from image (srcWidth x srcHeight packed grey pixels).
// Keypoints are found and ferns trained (F ferns of S tests, radius r) on
// the picture resized to detWidth x detHeight and blurred, over `levels`
// pyramid levels: stable keypoints over keypointViews random views, a first
// training with every candidate as a class, its recognition rates over 1000
// views, the candidates ranked by rate and repeatability, a second training
// over trainingViews views with the K best. The model image's longer side is
// modelSize; modelParameter is stored in the header; the two unused values
// have no effect. presetTests (4 F S values) replaces the random fern tests;
// mask, a one-channel detWidth x detHeight image, limits keypoints (and,
// resized, tracking points) to its pixels of 255.
//
// The model is allocated through the allocator hooks and belongs to the
// caller (hookDelete). Its physical width stays 0: the caller sets
// header->physicalWidth_ (in its own unit) before saving or binding it. A
// model saved with width 0 still loads, but binding refuses it, so such a
// target is never found.
//
// Null, printing nothing, for a null image, sizes below 1, K outside 1 ..
// 256 or F outside 1 .. 64 (the classifier's limits), S outside 1 .. 12, r
// outside 1 .. 12, levels outside 1 .. 3, view counts outside 1 .. 32766,
// modelSize outside 1 .. 640, a model image side that rounds to 0, or a mask
// that is not a one-channel detWidth x detHeight image. Null after printing
// the reason when fewer than 4 stable keypoints or too few tracking points
// are found. Null, printing nothing more, when a training or an allocation
// fails. Nothing is left allocated after a null.
TargetModel* buildTargetModel(const uint8_t* image, int32_t srcWidth, int32_t srcHeight,
                              int32_t detWidth, int32_t detHeight, int32_t testsPerFern,
                              int32_t fernCount, int32_t keypointCount, int32_t patchRadius,
                              int32_t levels, int32_t keypointViews, int32_t trainingViews,
                              int32_t modelSize, uint32_t modelParameter, int32_t unused0,
                              int32_t unused1, const int32_t* presetTests, const Image* mask);

// The candidate list's length for K keypoints: twice K (so that the ranking
// has a choice), within the model file's 1024 keypoints and the number of
// classes the first training can classify.
int32_t modelCandidateCount(int32_t keypointCount);

}  // namespace vizar
