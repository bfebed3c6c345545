// Runs a test body once per vector path the machine offers: the AVX2 path
// (when the processor has it) and the forced x86-64-v2 baseline.
#pragma once

#include <gtest/gtest.h>

#include "platform/cpu_features.h"

namespace testing_support {

template <typename Body>
void forEachSimdPath(Body body) {
  const bool hasAvx2 = platform::cpuHasAvx2();
  if (hasAvx2) {
    SCOPED_TRACE("avx2 path");
    body();
  }
  platform::cpuSetAvx2Allowed(false);
  {
    SCOPED_TRACE("baseline path");
    body();
  }
  platform::cpuSetAvx2Allowed(true);
}

}  // namespace testing_support
