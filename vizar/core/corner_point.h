// A detected corner and the order the corner detectors sort by.
#pragma once

namespace vizar {

struct CornerPoint {
  float x;
  float y;
  float score;
};

// True when a's score is greater than b's. NaN scores sort after every number
// (and are equivalent to each other), so the relation stays a strict weak
// ordering that std::sort may rely on.
bool compareCornersByScore(const CornerPoint* a, const CornerPoint* b);

// The same relation for std::sort on CornerPoint values.
struct CornerScoreDescending {
  bool operator()(const CornerPoint& a, const CornerPoint& b) const {
    return compareCornersByScore(&a, &b);
  }
};

}  // namespace vizar
