// The console's object registry, with which a library announces the memory
// blocks it manages. The stand-in keeps a small table and can be told to fail.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr int32_t kObjdirErrorFull = static_cast<int32_t>(0x80A10001);
inline constexpr int32_t kObjdirErrorNotFound = static_cast<int32_t>(0x80A10002);
inline constexpr int32_t kObjdirErrorInvalid = static_cast<int32_t>(0x80A10003);

// Registers an object; *id receives a non-zero id.
int32_t objdirRegisterObject(const void* address, uint32_t type, const char* name, uint32_t* id);
int32_t objdirUnregisterObject(uint32_t id);

// ---- Stand-in controls for tests ---------------------------------------------

// The next registration fails with status (0 cancels the plan).
void objdirStandInFailNextRegister(int32_t status);
// Number of objects registered now.
uint32_t objdirStandInLiveCount();
// Looks a live id up; false when it is not registered.
bool objdirStandInLookup(uint32_t id, const void** address, uint32_t* type);

}  // namespace platform
