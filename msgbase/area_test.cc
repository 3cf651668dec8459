/*
 * Checks the message-base entry points against real files: taking the settings, choosing a format
 * from the type bits, testing for existence and validating handles. The fixture maps drive N: to a
 * sandbox directory, so the "N:\\" paths land there. It also resets the global libSettings before
 * and after each test, since msgLibOpen leaves its changes behind.
 */
#include "msgbase/area.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/drives.h"
#include "testing/blackbox.h"

namespace {

class AreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUARLO_DRIVE_N", box_.root().c_str(), 1);
    platform::initDrives();
    libSettings = LibSettings{};
  }
  void TearDown() override {
    unsetenv("QUARLO_DRIVE_N");
    platform::initDrives();
    libSettings = LibSettings{};
  }
  testing_support::Sandbox box_;
};

TEST_F(AreaTest, LibraryOpenTakesTheSettingsAndAsksForSharing) {
  EXPECT_EQ(libSettings.defaultZone, 0);
  EXPECT_EQ(libSettings.sharingLoaded, 0);
  LibSettings mine;
  mine.requestedVersion = 0x0200;
  mine.defaultZone = 2;
  // Passed in as 0 and nonzero afterwards, so the value comes from detection, not from the caller.
  mine.sharingLoaded = 0;
  EXPECT_EQ(msgLibOpen(mine), 0);
  EXPECT_EQ(libSettings.requestedVersion, 0x0200);
  EXPECT_EQ(libSettings.defaultZone, 2);
  EXPECT_NE(libSettings.sharingLoaded, 0);  // the host always has region locks
  EXPECT_EQ(msgLibClose(), 0);
  EXPECT_EQ(libSettings.defaultZone, 2);
}

TEST_F(AreaTest, TypeSelectsTheFormat) {
  box_.makeDir("DIR");
  // Bit 0x02 outranks bit 0x01, so 3 opens as indexed; 0x81 is stored as type 1 with echo 1.
  struct Case {
    uint16_t type;
    uint16_t format;
    uint8_t echo;
  } cases[] = {
      {0, AREA_DIRECTORY, 0},    {AREA_DIRECTORY, AREA_DIRECTORY, 0},
      {0x81, AREA_DIRECTORY, 1}, {AREA_INDEXED, AREA_INDEXED, 0},
      {3, AREA_INDEXED, 0},      {0x82, AREA_INDEXED, 1},
  };
  for (const Case& c : cases) {
    const char* path = (c.format == AREA_INDEXED) ? "N:\\BASE" : "N:\\DIR";
    // The first indexed case creates BASE and the later two open it again, so the mode must allow
    // both.
    MsgArea* area = areaOpen(path, AO_OPEN_OR_CREATE, c.type);
    ASSERT_NE(area, nullptr) << c.type;
    EXPECT_TRUE(areaValid(area));
    EXPECT_EQ(area->type, c.format) << c.type;
    EXPECT_EQ(area->echo, c.echo) << c.type;
    EXPECT_EQ(area->headerSize, 238);
    EXPECT_EQ(area->ops.areaClose(area), 0);
  }
}

TEST_F(AreaTest, ExistenceByType) {
  EXPECT_EQ(areaExists(AREA_INDEXED, "N:\\BASE"), 0);
  box_.write("BASE.ibd", std::string(256, '\0'));
  EXPECT_EQ(areaExists(AREA_INDEXED, "N:\\BASE"), 0);  // one file of two
  box_.write("BASE.ibi", "");
  EXPECT_NE(areaExists(AREA_INDEXED, "N:\\BASE"), 0);
  EXPECT_NE(areaExists(3, "N:\\BASE"), 0);
  EXPECT_EQ(areaExists(AREA_DIRECTORY, "N:\\BASE"), 0);

  // A stale error planted here shows that a successful areaExists resets msgLibError.
  msgLibError = MLE_BAD_FILE;
  box_.makeDir("DIR");
  EXPECT_NE(areaExists(AREA_DIRECTORY, "N:\\DIR"), 0);
  EXPECT_EQ(msgLibError, MLE_OK);
  EXPECT_NE(areaExists(0, "N:\\"), 0);
  EXPECT_NE(areaExists(0, "Q:"), 0);  // a drive root counts without being touched
  EXPECT_EQ(areaExists(0, "N:\\BASE.ibd"), 0);
}

TEST_F(AreaTest, ValidationLooksAtTheIdentityOnly) {
  EXPECT_FALSE(areaValid(nullptr));
  EXPECT_FALSE(messageValid(nullptr));
  MsgArea area;
  EXPECT_FALSE(areaValid(&area));
  area.areaId = kAreaIdentity;
  EXPECT_TRUE(areaValid(&area));
  MsgHandle msg;
  msg.ownerArea = &area;
  EXPECT_FALSE(messageValid(&msg));
  msg.handleId = kHandleIdentity;
  EXPECT_TRUE(messageValid(&msg));
  // The handle's own identity is still right; it fails through its owner.
  area.areaId = 0;
  EXPECT_FALSE(messageValid(&msg));
  msg.ownerArea = nullptr;
  // Restored so that only the null owner can cause the failure.
  area.areaId = kAreaIdentity;
  EXPECT_FALSE(messageValid(&msg));
}

}  // namespace
