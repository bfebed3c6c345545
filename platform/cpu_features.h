// Which instruction-set extensions the running processor offers. Kernels pick
// their fast path once from here; tests can force the baseline path.
#pragma once

namespace platform {

// True when AVX2 may be used: the processor has it and it has not been
// switched off with cpuSetAvx2Allowed(false).
bool cpuHasAvx2();

// Lets tests run the baseline (x86-64-v2) paths on an AVX2 machine.
void cpuSetAvx2Allowed(bool allowed);

}  // namespace platform
