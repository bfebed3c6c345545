// Where the synthetic faces of the face-library stand-in keep their parts,
// as fractions of the face box (u across, v down). The renderer draws these
// parts and the stand-in looks for them in the same places.
#pragma once

#include <cstdint>

namespace platform::face_layout {

// The face is the ellipse inscribed in its box, brighter than kBrightLevel.
inline constexpr uint8_t kSkinLevel = 200;
inline constexpr uint8_t kDarkLevel = 40;
inline constexpr uint8_t kBrightThreshold = 128;  // skin and attribute cells lie above
inline constexpr uint8_t kDarkThreshold = 100;    // eyes, nose, mouth and set code bits below

// Eyes: dark ellipses.
inline constexpr float kEyeU[2] = {0.30f, 0.70f};
inline constexpr float kEyeV = 0.35f;
inline constexpr float kEyeRadiusU = 0.07f;
inline constexpr float kEyeRadiusV = 0.05f;
// Nose and mouth: dark rectangles [u0, u1) x [v0, v1).
inline constexpr float kNose[4] = {0.47f, 0.53f, 0.44f, 0.52f};
inline constexpr float kMouth[4] = {0.35f, 0.65f, 0.82f, 0.86f};
// Identity code: 4 x 4 cells, bit r * 4 + c at row r, column c; a set bit is dark.
inline constexpr float kCode[4] = {0.30f, 0.70f, 0.56f, 0.76f};
inline constexpr int32_t kCodeSide = 4;
// Attributes: 8 cells in a row; value a in 0..1 drawn as kAttributeBase + a * kAttributeRange.
inline constexpr float kAttributes[4] = {0.22f, 0.78f, 0.14f, 0.22f};
inline constexpr int32_t kAttributeCount = 8;
inline constexpr float kAttributeBase = 140.0f;
inline constexpr float kAttributeRange = 100.0f;

// Search windows of the landmark estimate: left eye, right eye, nose, mouth.
inline constexpr float kLandmarkWindow[4][4] = {
    {0.15f, 0.45f, 0.25f, 0.45f},
    {0.55f, 0.85f, 0.25f, 0.45f},
    {0.40f, 0.60f, 0.42f, 0.555f},
    {0.30f, 0.70f, 0.78f, 0.90f},
};

}  // namespace platform::face_layout
