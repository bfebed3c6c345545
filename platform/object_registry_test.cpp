/*
 * Takes one object through registration, lookup and removal, then plans a failure and checks that
 * it is used up by one call. The table belongs to the whole process, so each test unregisters the
 * id it obtained.
 */
#include "platform/object_registry.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ObjectRegistry, RegistersLooksUpAndUnregisters) {
  int object = 0;
  // The later counts are compared with this one, as the shared table need not be empty here.
  uint32_t before = objdirStandInLiveCount();
  uint32_t id = 0;
  ASSERT_EQ(objdirRegisterObject(&object, 33, "block", &id), 0);
  EXPECT_NE(id, 0u);
  const void* address = nullptr;
  uint32_t type = 0;
  ASSERT_TRUE(objdirStandInLookup(id, &address, &type));
  EXPECT_EQ(address, &object);
  EXPECT_EQ(type, 33u);
  EXPECT_EQ(objdirStandInLiveCount(), before + 1);
  EXPECT_EQ(objdirUnregisterObject(id), 0);
  EXPECT_EQ(objdirUnregisterObject(id), kObjdirErrorNotFound);
  EXPECT_EQ(objdirStandInLiveCount(), before);
}

TEST(ObjectRegistry, PlannedFailureHitsTheNextRegistrationOnly) {
  uint32_t id = 0;
  objdirStandInFailNextRegister(kObjdirErrorFull);
  EXPECT_EQ(objdirRegisterObject(&id, 33, "x", &id), kObjdirErrorFull);
  ASSERT_EQ(objdirRegisterObject(&id, 33, "x", &id), 0);
  EXPECT_EQ(objdirUnregisterObject(id), 0);
  EXPECT_EQ(objdirRegisterObject(&id, 33, "x", nullptr), kObjdirErrorInvalid);
}

}  // namespace
}  // namespace platform
