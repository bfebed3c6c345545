// Job bodies for the engine and tracker tests: recognition told by the
// rendered scene's true pose (set before each frame), tracking by the
// engine's own body with the slot's target set on the rig's frames.
#pragma once

#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/tracking_engine.h"

namespace testing_support {

class TruthRecognition final : public vizar::EngineJobBodies {
 public:
  explicit TruthRecognition(const TrackingRig& rig) : rig_(rig) {}
  bool recognize(const vizar::TrackingEngine&, vizar::TargetSlot& slot) override {
    slot.modelIndices.push_back(0);
    slot.recognitionResults.emplace_back();
    vizar::RecognizedTarget& r = slot.recognitionResults.back();
    r.modelIndex = 0;
    r.kind = 1;
    r.homography = rig_.homography(pose);
    for (int i = 0; i < 3; ++i)
      r.position[i] = static_cast<float>(pose.C[i] * rig_.options.physicalWidth);
    r.orientation = vizar::SmallFloatVector(float(pose.q[0]), float(pose.q[1]), float(pose.q[2]),
                                            float(pose.q[3]));
    return true;
  }
  void track(const vizar::TrackingEngine& engine, vizar::TargetSlot& slot) override {
    tracking_.track(engine, slot);
  }
  TruePose pose{};

 private:
  const TrackingRig& rig_;
  vizar::DefaultJobBodies tracking_;
};

}  // namespace testing_support
