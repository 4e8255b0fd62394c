// The agent's instance GUID: stored once in the preferences file, the same for racing first
// Connects, and never at the cost of the file's other content.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qfupdater/uaServer.h"
#include "tests/support/qfTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder holding only preferences.cfg, removed afterwards with errors
// ignored.
class uaServerGuidTest : public testing::Test {
protected:
  void SetUp() override {
    itsDir = qftest::makeTempDir("uaServerGuid");
    itsFile = (itsDir / "preferences.cfg").string();
  }
  void TearDown() override {
    std::error_code theError;
    fs::remove_all(itsDir, theError);
  }
  std::string text() const { return qftest::readFile(itsFile); }

  fs::path itsDir;
  std::string itsFile;
};

// Eight threads ask for the GUID at once on a file with existing lines. All must get the same
// 36-character value, the file must gain exactly one GUID line after its old content, and a later
// call must return the stored value.
TEST_F(uaServerGuidTest, RacingFirstConnectsStoreOneGuid) {
  std::ofstream(itsFile) << "<!-- settings -->\n<LogLevel value=\"3\" />\n";
  uaServer theServer;
  theServer.preferences().setPath(itsFile);
  std::vector<std::string> theGuids(8);
  std::vector<std::thread> theThreads;
  for (size_t i = 0; i < theGuids.size(); ++i)
    theThreads.emplace_back([&, i] { theGuids[i] = theServer.instanceGuid(); });
  for (std::thread& theThread : theThreads)
    theThread.join();
  ASSERT_EQ(36u, theGuids.front().size());
  for (const std::string& theGuid : theGuids)
    EXPECT_EQ(theGuids.front(), theGuid);
  EXPECT_EQ("<!-- settings -->\n<LogLevel value=\"3\" />\n<GUID value=\"" + theGuids.front() +
                "\" />\n",
            text());
  EXPECT_EQ(theGuids.front(), theServer.instanceGuid());
}

// Both texts are ones the test expects instanceGuid not to rewrite: the call must return empty and
// leave the file byte for byte unchanged.
TEST_F(uaServerGuidTest, AFileItCannotReadWhollyIsNeverReplaced) {
  const char* const kTexts[] = {
      "<?xml version=\"1.0\"?>\n<Password value=\"s\" />\n",
      "<Password value='s' />\n<LogLevel value=\"3\" />\n",
  };
  for (const char* theText : kTexts) {
    SCOPED_TRACE(theText);
    std::ofstream(itsFile, std::ios::trunc) << theText;
    uaServer theServer;
    theServer.preferences().setPath(itsFile);
    EXPECT_EQ("", theServer.instanceGuid());
    EXPECT_EQ(theText, text());
    // A count of 1 means no temporary or replacement file was left beside preferences.cfg.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(itsDir), fs::directory_iterator()));
  }
}

} // namespace
