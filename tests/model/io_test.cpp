#include <gtest/gtest.h>
#include "platform/km/model.h"
TEST(Smoke, Builds) { km::Kernel kernel; EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }
