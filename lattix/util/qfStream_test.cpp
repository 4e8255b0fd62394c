/*
 * Tests the qfStream file utilities against a real scratch directory: deleting, moving, copying,
 * creating and probing paths, removing trees, and the scoped deleter and directory changer. The
 * fixture gives each test a fresh directory and adds a log sink that records every line with its
 * level. takeLog drains what was recorded, so a test can assert exactly what was logged between
 * two points. Several checks read errno straight after a failing call, so no other call may come
 * between them.
 */
#include "lattix/util/qfStream.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfMessage.h"
#include "tests/support/qfTestSupport.h"

namespace fs = std::filesystem;

namespace {

// A scratch directory per test, and every log line the test causes.
class qfStreamTest : public testing::Test {
protected:
  void SetUp() override {
    // A fresh directory per test keeps files from one test out of another's listings and counts.
    itsDir = qftest::makeTempDir("qfStream");
    // The sink only appends to itsLog under itsMutex, the same lock takeLog holds while draining
    // it.
    itsSink = qfLog().addSink(
        [this](int inLevel, const std::string& inText) {
          std::lock_guard theLock(itsMutex);
          itsLog.emplace_back(inLevel, inText);
          return true;
        },
        7);
  }
  // The sink captures this, so it is removed before the directory goes and the fixture is
  // destroyed.
  void TearDown() override {
    qfLog().removeSink(itsSink);
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    std::error_code theError;
    fs::remove_all(itsDir, theError);
  }

  std::string path(const std::string& inName) const { return (itsDir / inName).string(); }
  static void write(const std::string& inPath, const std::string& inText) {
    // Binary mode writes the text byte for byte, and the temporary stream is closed at the end of
    // the statement, so the file is complete before the next line reads it.
    std::ofstream(inPath, std::ios::binary) << inText;
  }
  static std::string read(const std::string& inPath) { return qftest::readFile(inPath); }
  std::vector<std::pair<int, std::string>> takeLog() {
    std::lock_guard theLock(itsMutex);
    // Returns the collected lines and leaves the log empty, so each check covers only what was
    // logged since the previous take.
    return std::exchange(itsLog, {});
  }

  fs::path itsDir;
  int itsSink = 0;
  std::mutex itsMutex;
  std::vector<std::pair<int, std::string>> itsLog;
};

using LogLines = std::vector<std::pair<int, std::string>>;

TEST_F(qfStreamTest, DeleteFile) {
  const std::string theFile = path("a.txt");
  write(theFile, "x");
  EXPECT_TRUE(qfStream::deleteFile(theFile));
  EXPECT_FALSE(fs::exists(theFile));

  // Missing (also below a missing or non-directory parent): success, and nothing logged.
  EXPECT_TRUE(qfStream::deleteFile(theFile));
  EXPECT_TRUE(qfStream::deleteFile(path("no/such/file")));
  write(path("plain"), "x");
  // "plain" is a regular file, so the path below it cannot exist, and that still counts as
  // missing, not as a logged failure.
  EXPECT_TRUE(qfStream::deleteFile(path("plain/below")));
  EXPECT_TRUE(takeLog().empty());

  // Any other failure is logged at level 2 with the system's error and text.
  fs::create_directory(path("dir"));
  EXPECT_FALSE(qfStream::deleteFile(path("dir")));
  // Read straight after the call, before anything else can change errno.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(fs::is_directory(path("dir")));
  const LogLines theExpected = {{2, "Unable to delete file \"" + path("dir") + "\". (" +
                                        std::to_string(EISDIR) + ") " + systemErrorText(EISDIR)}};
  EXPECT_EQ(takeLog(), theExpected);
}

TEST_F(qfStreamTest, MoveFileReplacesTheTarget) {
  write(path("new"), "new contents");
  write(path("target"), "old");
  ASSERT_TRUE(qfStream::moveFile(path("new"), path("target")));
  EXPECT_EQ(read(path("target")), "new contents");
  EXPECT_FALSE(fs::exists(path("new")));

  // A missing source fails with its errno and leaves the target alone.
  EXPECT_FALSE(qfStream::moveFile(path("new"), path("target")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read(path("target")), "new contents");
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(qfStreamTest, MoveFileAcrossFileSystemsCopiesAndRenames) {
  // A cross-device move is only exercised when /dev/shm lies on another device than the scratch
  // directory; otherwise the test is skipped.
  const fs::path theOther = "/dev/shm";
  struct stat theHere {};
  struct stat theThere {};
  if (::stat(itsDir.c_str(), &theHere) != 0 || ::stat(theOther.c_str(), &theThere) != 0 ||
      theHere.st_dev == theThere.st_dev)
    GTEST_SKIP() << "no second file system at " << theOther;
  // The process id in the name keeps runs that share /dev/shm apart.
  const std::string theSource = (theOther / ("qfStream-move-" + std::to_string(getpid()))).string();
  write(theSource, "across");
  // An unusual mode makes it visible whether the move across devices carries permissions over.
  ASSERT_EQ(::chmod(theSource.c_str(), 0751), 0);
  write(path("target"), "old");

  ASSERT_TRUE(qfStream::moveFile(theSource, path("target")));
  EXPECT_EQ(read(path("target")), "across");
  EXPECT_FALSE(fs::exists(theSource));
  EXPECT_EQ(fs::status(path("target")).permissions(), static_cast<fs::perms>(0751));
  // Nothing of the copy is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(itsDir), fs::directory_iterator()), 1);
}

TEST_F(qfStreamTest, CopyFileOverwritesAndKeepsModeAndTime) {
  write(path("source"), "payload");
  ASSERT_EQ(::chmod(path("source").c_str(), 0750), 0);
  // Forty-eight hours back, so a copied time cannot be mistaken for the time of the copy.
  const auto theTime = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(path("source"), theTime);
  // The old target is longer than the payload, so the exact read below also shows the target was
  // truncated and not just overwritten in place.
  write(path("target"), "a much longer old target text");

  ASSERT_TRUE(qfStream::copyFile(path("source"), path("target")));
  EXPECT_EQ(read(path("target")), "payload");
  EXPECT_EQ(read(path("source")), "payload");
  EXPECT_EQ(fs::status(path("target")).permissions(), static_cast<fs::perms>(0750));
  EXPECT_EQ(fs::last_write_time(path("target")), theTime);

  // Failures leave the target as it was, and no temporary file behind.
  EXPECT_FALSE(qfStream::copyFile(path("missing"), path("target")));
  EXPECT_EQ(errno, ENOENT);
  fs::create_directory(path("dir"));
  EXPECT_FALSE(qfStream::copyFile(path("dir"), path("target")));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(read(path("target")), "payload");
  // Three entries remain: source, target and dir; a leftover temporary file would make it four.
  EXPECT_EQ(std::distance(fs::directory_iterator(itsDir), fs::directory_iterator()), 3);
}

TEST_F(qfStreamTest, CreateDirectoryWithParents) {
  EXPECT_TRUE(qfStream::createDirectory(path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_TRUE(qfStream::createDirectory(path("a/b/c"))); // already there
  write(path("file"), "x");
  EXPECT_FALSE(qfStream::createDirectory(path("file")));
  EXPECT_FALSE(qfStream::createDirectory(path("file/sub")));
  // An empty path is refused, not treated as the current directory.
  EXPECT_FALSE(qfStream::createDirectory(""));
}

TEST_F(qfStreamTest, ExistenceChecks) {
  write(path("file"), "x");
  fs::create_directory(path("dir"));
  fs::create_symlink(path("file"), path("link-to-file"));
  fs::create_symlink(path("dir"), path("link-to-dir"));
  // A link to nothing counts as neither a file nor a directory, while the other links are judged
  // by what they point to.
  fs::create_symlink(path("nothing"), path("dangling"));
  struct Case {
    const char* name;
    bool file, directory;
  };
  const Case kCases[] = {
      {"file", true, false},        {"dir", false, true},       {"link-to-file", true, false},
      {"link-to-dir", false, true}, {"dangling", false, false}, {"missing", false, false},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(theCase.name);
    EXPECT_EQ(qfStream::fileExist(path(theCase.name)), theCase.file);
    EXPECT_EQ(qfStream::directoryExist(path(theCase.name)), theCase.directory);
  }
}

TEST_F(qfStreamTest, RemoveDirectoryTree) {
  // Something outside the tree that a link inside points to: it must survive.
  fs::create_directories(path("outside"));
  write(path("outside/keep.txt"), "keep");
  fs::create_directories(path("tree/a/b/c"));
  fs::create_directories(path("tree/empty"));
  write(path("tree/top.txt"), "1");
  write(path("tree/a/mid.txt"), "2");
  write(path("tree/a/b/c/deep.txt"), "3");
  // These links point outside the tree; removal must delete the links themselves and leave their
  // targets untouched.
  fs::create_symlink(path("outside"), path("tree/a/link-to-outside"));
  fs::create_symlink(path("outside/keep.txt"), path("tree/a/b/link-to-file"));

  EXPECT_TRUE(qfStream::removeDirectoryTree(path("tree")));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_EQ(read(path("outside/keep.txt")), "keep");
  EXPECT_TRUE(takeLog().empty());

  // Already gone: nothing to do.
  EXPECT_TRUE(qfStream::removeDirectoryTree(path("tree")));
  EXPECT_TRUE(takeLog().empty());

  // A path that cannot be listed as a directory is logged at level 5.
  write(path("file"), "x");
  EXPECT_FALSE(qfStream::removeDirectoryTree(path("file")));
  EXPECT_TRUE(fs::exists(path("file")));
  // The message carries only the error number, here ENOTDIR because a regular file cannot be
  // opened as a directory.
  const LogLines theExpected = {{5, "Failed to open file: error code " + std::to_string(ENOTDIR)}};
  EXPECT_EQ(takeLog(), theExpected);
}

// However deep the tree, its removal holds only a few descriptors.
TEST_F(qfStreamTest, RemoveDirectoryTreeOfGreatDepth) {
  // Deep enough that the full path exceeds usual path length limits, with a file and a side
  // directory every 100 levels.
  constexpr int kDepth = 2000;
  const std::string theRoot = path("deep");
  ASSERT_TRUE(qfStream::createDirectory(theRoot));
  // The tree is built through descriptors, one relative component at a time, so no call ever needs
  // the full path.
  int theFd = ::open(theRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(theFd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(0, ::mkdirat(theFd, "d", 0700));
    if (i % 100 == 0) {
      const int theFile = ::openat(theFd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(theFile, 0);
      ::close(theFile);
      ASSERT_EQ(0, ::mkdirat(theFd, "side", 0700));
    }
    // Opening the child before closing the parent holds at most two descriptors at any moment.
    const int theChild = ::openat(theFd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(theChild, 0);
    ::close(theFd);
    theFd = theChild;
  }
  ::close(theFd);

  rlimit theSaved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &theSaved));
  rlimit theLow = theSaved;
  // 64 descriptors is far below the depth of 2000, so a removal that kept one open per level would
  // run out.
  theLow.rlim_cur = 64;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &theLow));
  const bool theRemoved = qfStream::removeDirectoryTree(theRoot);
  ::setrlimit(RLIMIT_NOFILE, &theSaved);
  EXPECT_TRUE(theRemoved);
  EXPECT_FALSE(fs::exists(theRoot));
}

TEST_F(qfStreamTest, AutoDeleterRemovesAFileOrATree) {
  write(path("file"), "x");
  fs::create_directories(path("tree/sub"));
  write(path("tree/sub/f"), "y");
  {
    qfStream::autoDeleter theFile(path("file"));
    qfStream::autoDeleter theTree(path("tree"));
    // A path that never existed is passed over without a log line.
    qfStream::autoDeleter theMissing(path("never-made"));
    EXPECT_TRUE(fs::exists(path("file")));
    EXPECT_TRUE(fs::exists(path("tree/sub/f")));
  }
  EXPECT_FALSE(fs::exists(path("file")));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_TRUE(takeLog().empty());

  // A link to a directory goes as a link; what it points to stays.
  fs::create_directories(path("target"));
  write(path("target/f"), "z");
  fs::create_symlink(path("target"), path("link"));
  { qfStream::autoDeleter theLink(path("link")); }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_EQ(read(path("target/f")), "z");
}

TEST_F(qfStreamTest, AutoDirectoryEntersAndReturns) {
  const fs::path theStart = fs::current_path();
  fs::create_directories(path("work"));
  {
    qfStream::autoDirectory theScope(path("work"));
    // The current path is reported resolved, so it is compared with the canonical form of the
    // scratch path.
    EXPECT_EQ(fs::current_path(), fs::canonical(path("work")));
    write("relative.txt", "here");
  }
  EXPECT_EQ(fs::current_path(), theStart);
  EXPECT_EQ(read(path("work/relative.txt")), "here");

  // Returns to the previous directory even when that was renamed meanwhile.
  fs::create_directories(path("before"));
  fs::create_directories(path("other"));
  {
    qfStream::autoDirectory theOuter(path("before"));
    {
      qfStream::autoDirectory theInner(path("other"));
      // The outer directory is renamed while the inner scope is active; the check after the inner
      // scope shows the return does not rely on the old name.
      fs::rename(path("before"), path("renamed"));
    }
    EXPECT_EQ(fs::current_path(), fs::canonical(path("renamed")));
  }
  EXPECT_EQ(fs::current_path(), theStart);
}

TEST_F(qfStreamTest, AutoDirectoryOnAMissingDirectoryRaises263) {
  const fs::path theStart = fs::current_path();
  const std::string theMissing = path("missing");
  try {
    qfStream::autoDirectory theScope(theMissing);
    FAIL() << "no exception";
  } catch (const qfException& inException) {
    // The failed change surfaces as a system error whose message quotes the path.
    EXPECT_EQ(inException.errorValue(), qfErr_system);
    EXPECT_EQ(std::string(inException.what()),
              "Unable to change directory to \"" + theMissing + "\".");
  }
  // A failed constructor leaves the working directory where it was.
  EXPECT_EQ(fs::current_path(), theStart);
}

} // namespace
