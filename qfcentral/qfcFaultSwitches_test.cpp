// The fault switches follow the preferences file as it is written, replaced and removed,
// also when two changes fall within one second, and fall back to their defaults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lattix/util/qfPreferences.h"
#include "qfcentral/qfcFaultSwitches.h"

namespace {

namespace fs = std::filesystem;

class FaultSwitchesTest : public testing::Test {
protected:
  FaultSwitchesTest()
      : itsDir(fs::temp_directory_path() / ("qfc-switches-" + std::to_string(getpid()))),
        itsFile((itsDir / "preferences.cfg").string()) {
    fs::create_directories(itsDir);
    itsPreferences.setPath(itsFile);
  }
  ~FaultSwitchesTest() override { fs::remove_all(itsDir); }

  void write(const std::string& inPath, const std::string& inText) {
    std::ofstream(inPath, std::ios::trunc) << inText;
  }

  fs::path itsDir;
  std::string itsFile;
  qfPreferences itsPreferences;
};

TEST_F(FaultSwitchesTest, FollowsTheFileAndFallsBackToDefaults) {
  qfcFaultSwitches::Values defaults;
  defaults.instanceId = "from-command-line";
  defaults.replyDelay = 5;
  qfcFaultSwitches switches(itsPreferences);
  switches.setDefaults(defaults);
  switches.start();
  EXPECT_EQ(switches.current().instanceId, "from-command-line"); // no file yet

  // Created, then changed twice within the same second: every change is seen.
  write(itsFile, "<InstanceId value=\"one\" />\n<FailCommandsWith value=\"773\" />\n");
  EXPECT_EQ(switches.current().instanceId, "one");
  EXPECT_EQ(switches.current().failCommands, 773u);
  EXPECT_EQ(switches.current().replyDelay, 5u);
  write(itsFile, "<InstanceId value=\"two\" />\n<NotReady value=\"1\" />\n");
  qfcFaultSwitches::Values now = switches.current();
  EXPECT_EQ(now.instanceId, "two");
  EXPECT_TRUE(now.notReady);
  EXPECT_EQ(now.failCommands, 0u);

  // Replaced by a rename, as editors and atomic writers do.
  const std::string other = (itsDir / "next.cfg").string();
  write(other, "<DropAfterRequests value=\"3\" />\n<RefuseConnections value=\"1\" />\n");
  fs::rename(other, itsFile);
  now = switches.current();
  EXPECT_EQ(now.dropAfter, 3u);
  EXPECT_TRUE(now.refuseConnections);
  EXPECT_EQ(now.instanceId, "from-command-line");
  // The replacing file is watched in its turn.
  write(itsFile, "<NulInContent value=\"2\" />\n");
  EXPECT_EQ(switches.current().nulInContent, 2u);

  // Removed: the defaults again; created anew: read again.
  fs::remove(itsFile);
  now = switches.current();
  EXPECT_EQ(now.nulInContent, 0u);
  EXPECT_EQ(now.replyDelay, 5u);
  write(itsFile, "<ReplyDelay value=\"9\" />\n");
  EXPECT_EQ(switches.current().replyDelay, 9u);

  // Other files of the folder (the store's) change nothing.
  write((itsDir / "central.sqlite-wal").string(), "x");
  EXPECT_EQ(switches.current().replyDelay, 9u);
}

} // namespace
