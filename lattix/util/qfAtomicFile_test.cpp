/*
 * Tests qfAtomicFile in a fresh folder per test. They cover permission bits under any umask,
 * update seeing the current text and declining, refusal to write over a directory or FIFO, a link
 * replaced rather than followed, and increments from threads and forked processes that never
 * interleave. Counting the folder's entries shows that no temporary file was left behind.
 */
#include "lattix/util/qfAtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qfTestSupport.h"

namespace fs = std::filesystem;

namespace {

class qfAtomicFileTest : public testing::Test {
protected:
  void SetUp() override { itsDir = qftest::makeTempDir("qfAtomicFile"); }
  void TearDown() override {
    std::error_code theError;
    // The error_code overload keeps a failed cleanup from throwing in TearDown.
    fs::remove_all(itsDir, theError);
  }
  std::string path(const std::string& inName) const { return (itsDir / inName).string(); }
  static std::string text(const std::string& inPath) { return qftest::readFile(inPath); }
  static mode_t modeOf(const std::string& inPath) {
    struct stat theInfo {};
    // lstat examines a link itself rather than its target.
    EXPECT_EQ(0, ::lstat(inPath.c_str(), &theInfo));
    return theInfo.st_mode & 07777;
  }
  // Each test starts with an empty folder, so a count equal to the files it made means no ".tmp."
  // file remains.
  size_t entries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(itsDir), fs::directory_iterator()));
  }

  fs::path itsDir;
};

// Adds one to the number the file holds (0 when there is no file).
int increment(const std::string& inPath) {
  return qfAtomicFile::update(
      inPath, [](const std::optional<std::string>& inCurrent, std::string& outText) {
        // A cycle that interleaved with another would read a stale number and lose an increment.
        outText = std::to_string((inCurrent ? std::stoi(*inCurrent) : 0) + 1);
        return true;
      });
}

TEST_F(qfAtomicFileTest, ModesAreFinalFromTheStartWhateverTheUmask) {
  // Under umask 0 the new file still gets 0600, from kPrivateMode. Under umask 077 the open would
  // narrow 0644 to 0600, so 0644 afterwards shows that fchmod set the bits.
  const mode_t theOld = ::umask(0);
  EXPECT_EQ(0, qfAtomicFile::replace(path("private"), "secret"));
  EXPECT_EQ(0600u, modeOf(path("private")));
  ::umask(077);
  EXPECT_EQ(0, qfAtomicFile::replace(path("public"), "unit", 0644));
  EXPECT_EQ(0644u, modeOf(path("public")));
  ::umask(theOld);

  // An existing file keeps its bits, whatever the mode for new files.
  ASSERT_EQ(0, ::chmod(path("public").c_str(), 0640));
  EXPECT_EQ(0, qfAtomicFile::replace(path("public"), "unit 2", 0666));
  EXPECT_EQ(0640u, modeOf(path("public")));
  EXPECT_EQ("unit 2", text(path("public")));
  EXPECT_EQ(2u, entries());
}

TEST_F(qfAtomicFileTest, UpdateSeesTheCurrentTextAndMayDecline) {
  std::vector<std::optional<std::string>> theSeen;
  const auto theChange = [&](const std::optional<std::string>& inCurrent, std::string& outText) {
    theSeen.push_back(inCurrent);
    outText = inCurrent.value_or("") + "+";
    // The sizes after the push are 1, 2 and 3, so the first two calls write "+" and "++" and the
    // third declines.
    return theSeen.size() < 3;
  };
  EXPECT_EQ(0, qfAtomicFile::update(path("f"), theChange));
  EXPECT_EQ(0, qfAtomicFile::update(path("f"), theChange));
  EXPECT_EQ(0, qfAtomicFile::update(path("f"), theChange)); // declines
  EXPECT_EQ("++", text(path("f")));
  ASSERT_EQ(3u, theSeen.size());
  EXPECT_FALSE(theSeen[0].has_value());
  EXPECT_EQ("+", theSeen[1]);
  EXPECT_EQ("++", theSeen[2]);
}

TEST_F(qfAtomicFileTest, NothingIsWrittenAfterAFailedRead) {
  bool theCalled = false;
  const auto theChange = [&](const std::optional<std::string>&, std::string& outText) {
    theCalled = true;
    outText = "clobbered";
    return true;
  };
  // A directory and a FIFO in the file's place cannot be read as a file.
  fs::create_directory(path("dir"));
  EXPECT_EQ(EISDIR, qfAtomicFile::update(path("dir"), theChange));
  EXPECT_EQ(EISDIR, qfAtomicFile::replace(path("dir"), "x"));
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  // read opens with O_NONBLOCK, so the FIFO does not block waiting for a writer, and fstat then
  // rejects it as not regular.
  EXPECT_NE(0, qfAtomicFile::update(path("fifo"), theChange));
  EXPECT_FALSE(theCalled);
  EXPECT_TRUE(fs::is_directory(path("dir")));
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  // A missing folder fails without leaving anything.
  EXPECT_EQ(ENOENT, qfAtomicFile::replace(path("none/f"), "x"));
  EXPECT_EQ(2u, entries());
}

TEST_F(qfAtomicFileTest, ALinkIsReplacedNotFollowed) {
  std::ofstream(path("target")) << "target";
  fs::create_symlink(path("target"), path("link"));
  // The new file is renamed over the name "link", so the link becomes a regular file while
  // "target" keeps its text.
  EXPECT_EQ(0, qfAtomicFile::replace(path("link"), "new"));
  EXPECT_FALSE(fs::is_symlink(path("link")));
  EXPECT_EQ("new", text(path("link")));
  EXPECT_EQ("target", text(path("target")));
}

// Read-modify-write cycles never interleave, between threads or between processes.
TEST_F(qfAtomicFileTest, UpdatesAreSerialised) {
  const std::string theCounter = path("counter");
  constexpr int kProcesses = 2;
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<pid_t> theChildren;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t thePid = ::fork();
    ASSERT_GE(thePid, 0);
    if (thePid == 0) {
      // A child reports its failures only through its exit status, which waitpid checks below.
      // Against the parent it is serialised only by the folder's advisory lock.
      int theFailures = 0;
      for (int i = 0; i < kRounds; ++i)
        theFailures += increment(theCounter) != 0;
      ::_exit(theFailures == 0 ? 0 : 1);
    }
    theChildren.push_back(thePid);
  }
  std::vector<std::thread> theThreads;
  for (int t = 0; t < kThreads; ++t)
    theThreads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ(0, increment(theCounter));
    });
  for (std::thread& theThread : theThreads)
    theThread.join();
  for (const pid_t thePid : theChildren) {
    int theStatus = 0;
    ASSERT_EQ(thePid, ::waitpid(thePid, &theStatus, 0));
    EXPECT_TRUE(WIFEXITED(theStatus) && WEXITSTATUS(theStatus) == 0);
  }
  // The expected count is (2 + 4) * 50 = 300, and any lost increment leaves it lower.
  EXPECT_EQ(std::to_string((kProcesses + kThreads) * kRounds), text(theCounter));
  EXPECT_EQ(1u, entries());
}

} // namespace
