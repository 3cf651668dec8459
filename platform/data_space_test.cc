/*
 * Checks the free-memory arithmetic by setting QUARLO_MEMORY, resetting the data space so that it
 * is read again, then charging and releasing bytes. The charges are state shared by the whole
 * process, so each test starts with a reset and the fixture ends with one.
 */
#include "platform/data_space.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

class DataSpaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Unset before the reset, which would otherwise read the test's size again.
    unsetenv("QUARLO_MEMORY");
    resetDataSpace();
  }
};

TEST_F(DataSpaceTest, DefaultSizeIs640K) {
  unsetenv("QUARLO_MEMORY");
  resetDataSpace();
  EXPECT_EQ(freeDataSpace(), 655360u - kStartupReserve);
  EXPECT_EQ(availableMemory(), 65535);
}

TEST_F(DataSpaceTest, ChargesLowerTheFigures) {
  setenv("QUARLO_MEMORY", "100000", 1);
  resetDataSpace();
  EXPECT_EQ(freeDataSpace(), 100000u - 16384u);  // 83616
  // 83616 - 2500 is 81116, which the cap brings down to 65535.
  EXPECT_EQ(availableMemory(), 65535);
  ASSERT_TRUE(chargeDataSpace(30000));
  EXPECT_EQ(freeDataSpace(), 53616u);
  EXPECT_EQ(availableMemory(), 53616 - 2500);
  // What does not fit is refused and charges nothing.
  EXPECT_FALSE(chargeDataSpace(53617));
  EXPECT_EQ(freeDataSpace(), 53616u);
  ASSERT_TRUE(chargeDataSpace(53616 - 2500));
  EXPECT_EQ(freeDataSpace(), 2500u);
  EXPECT_EQ(availableMemory(), 0);
  ASSERT_TRUE(chargeDataSpace(1));
  EXPECT_EQ(availableMemory(), 0);  // below 2,500 free
  ASSERT_TRUE(chargeDataSpace(2499));
  EXPECT_EQ(freeDataSpace(), 0u);
  EXPECT_FALSE(chargeDataSpace(1));
  // Zero bytes fit even in a full space, since the check refuses only a charge larger than what is
  // left.
  EXPECT_TRUE(chargeDataSpace(0));
  // Of the 83616 bytes charged by now, 53616 stay charged.
  releaseDataSpace(30000);
  EXPECT_EQ(freeDataSpace(), 30000u);
  EXPECT_EQ(availableMemory(), 27500);
  resetDataSpace();  // forgets every charge
  EXPECT_EQ(freeDataSpace(), 83616u);
}

TEST_F(DataSpaceTest, SizeBelowTheReserveLeavesNothing) {
  setenv("QUARLO_MEMORY", "10000", 1);
  resetDataSpace();
  // The capacity stops at 0 here; an unsigned 10000 - 16384 would wrap to a huge figure.
  EXPECT_EQ(freeDataSpace(), 0u);
  EXPECT_EQ(availableMemory(), 0);
  EXPECT_FALSE(chargeDataSpace(1));
  // 16384 + 2500 = 18884, so one byte more gives the first figure above 0.
  setenv("QUARLO_MEMORY", "18884", 1);  // exactly 2,500 free
  resetDataSpace();
  EXPECT_EQ(freeDataSpace(), 2500u);
  EXPECT_EQ(availableMemory(), 0);
  setenv("QUARLO_MEMORY", "18885", 1);
  resetDataSpace();
  EXPECT_EQ(availableMemory(), 1);
}

}  // namespace
}  // namespace platform
