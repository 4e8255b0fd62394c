/*
 * Tests qfInfoLog through the process-wide instance. The fixture turns the destination to
 * dest_none, records whatever reaches the sinks it adds, and restores the level, destination and
 * file name afterwards. The tests cover filtering against log and sink levels, sink order and
 * consumption, the log-once cache and its clearing notice, run-time format checking, line shapes,
 * path handling, assertions and per-thread context tags.
 */
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfLogContext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace {

// Captures what reaches the sinks and restores the log's settings afterwards.
class qfInfoLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    itsSavedLevel = log().level();
    itsSavedDestination = log().destination();
    itsSavedFile = log().fileName();
    // With dest_none, only sinks receive the tests' lines.
    log().setDestination(qfInfoLog::dest_none);
  }
  void TearDown() override {
    // Removing the sinks also lowers the sink level again, so the next test does not inherit it.
    for (int id : itsSinkIds)
      log().removeSink(id);
    log().setLevel(itsSavedLevel);
    log().setDestination(itsSavedDestination);
    log().setFileName(itsSavedFile);
  }
  static qfInfoLog& log() { return qfInfoLog::get(); }
  // The sink records "level:text" and returns inConsume; a consuming capture hides the message
  // from later sinks and from the destination.
  void capture(uint8_t inLevel, bool inConsume = false) {
    itsSinkIds.push_back(log().addSink(
        [this, inConsume](int level, const std::string& text) {
          itsLines.push_back(std::to_string(level) + ":" + text);
          return inConsume;
        },
        inLevel));
  }

  std::vector<std::string> itsLines;
  std::vector<int> itsSinkIds;
  uint8_t itsSavedLevel = 3;
  int32_t itsSavedDestination = 2;
  std::string itsSavedFile;
};

// At level 3, level 4 is admitted only once a sink asks for it; level 5 stays filtered, so "five"
// never reaches the sink.
TEST_F(qfInfoLogTest, LevelsAreFilteredAgainstLevelAndSinkLevel) {
  log().setLevel(3);
  EXPECT_TRUE(log().isFiltered(4));
  capture(4);
  EXPECT_FALSE(log().isFiltered(4));
  EXPECT_TRUE(log().isFiltered(5));
  log().logText(4, "four");
  log().logText(5, "five");
  log().logFormat(3, "three %d", 3);
  EXPECT_EQ(itsLines, (std::vector<std::string>{"4:four", "3:three 3"}));
}

// The level-5 sink admits levels 4 and 5, and since write ignores the log level, both also reach
// the file despite the log level of 3.
TEST_F(qfInfoLogTest, SinkAtLevelFiveLetsLowerLevelsReachTheFile) {
  const std::string path = testing::TempDir() + "/sinklevel.log";
  std::filesystem::remove(path);
  log().setLevel(3);
  capture(5);
  log().setFileName(path);
  log().setDestination(qfInfoLog::dest_file);
  log().logText(4, "level four");
  log().logText(5, "level five");
  log().logText(6, "level six");
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(content.find("level four"), std::string::npos);
  EXPECT_NE(content.find("level five"), std::string::npos);
  EXPECT_EQ(content.find("level six"), std::string::npos);
}

// The throwing sink comes first and is skipped; the consuming capture then records "hello" and
// stops it, so the third sink records nothing.
TEST_F(qfInfoLogTest, ConsumingSinkStopsTheMessageAndThrowingSinkIsSkipped) {
  itsSinkIds.push_back(log().addSink([](int, const std::string&) -> bool { throw 1; }, 7));
  capture(7, /*inConsume=*/true);
  capture(7);
  log().logText(1, "hello");
  EXPECT_EQ(itsLines, (std::vector<std::string>{"1:hello"}));
}

// The 5001st text triggers the clearing, but the level-2 notice is filtered at level 1 with no
// sinks, while the text itself still reaches the file.
TEST_F(qfInfoLogTest, TheLogOnceNoticeHonoursTheLevel) {
  const std::string path = testing::TempDir() + "/lognotice.log";
  std::filesystem::remove(path);
  log().setLevel(1);
  log().setFileName(path);
  log().setDestination(qfInfoLog::dest_file);
  for (int i = 0; i <= 5000; ++i)
    log().logText(1 | qfInfoLog::kLogOnce, "level one " + std::to_string(i));
  std::ifstream in(path);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(content.find("level one 5000"), std::string::npos);
  EXPECT_EQ(content.find("Clearing all messages"), std::string::npos);
}

TEST_F(qfInfoLogTest, LogOnceWritesOnceAndClearsAfterTheLimit) {
  capture(7);
  log().logText(2 | qfInfoLog::kLogOnce, "once");
  log().logText(2 | qfInfoLog::kLogOnce, "once");
  EXPECT_EQ(itsLines.size(), 1u);
  for (int i = 0; i < 5000; ++i)
    log().logText(3 | qfInfoLog::kLogOnce, "text " + std::to_string(i));
  // "once" plus 5000 texts make 5001 entries: the cache is cleared with a notice.
  const std::string notice =
      "2:Clearing all messages from the log_once cache as the maximum size of cache has been "
      "reached.";
  ASSERT_GE(itsLines.size(), 2u);
  EXPECT_EQ(itsLines[itsLines.size() - 2], notice);
  EXPECT_EQ(itsLines.back(), "3:text 4999");
  // The clearing also forgot "once", so it is logged again.
  log().logText(2 | qfInfoLog::kLogOnce, "once");
  EXPECT_EQ(itsLines.back(), "2:once");
}

TEST_F(qfInfoLogTest, FormatsAreCheckedAgainstTheirArguments) {
  const std::string notice =
      "Failing to log a message because it was malformed. Message template was (";
  struct Case {
    std::string actual;
    std::string expected;
  };
  const char* badFormat = "value %s"; // a string conversion given a number
  std::string longText(3000, 'x');
  const Case cases[] = {
      {qfInfoLog::formatPrintf("plain", nullptr, 0), "plain"},
      {[&] {
         capture(7);
         // 5 is an integer, so %s rejects it and the notice with the whole format replaces the
         // line; substr(2) strips the "1:" prefix.
         log().logFormat(1, badFormat, 5);
         return itsLines.back().substr(2);
       }(),
       notice + "value %s)"},
      {[&] {
         // %5.1f prints 2.25 as "  2.2" at width 5, and %x of 255u gives "ff".
         log().logFormat(1, "%d items, %s, %5.1f%%, %x", 3, std::string("two"), 2.25, 255u);
         return itsLines.back().substr(2);
       }(),
       "3 items, two,   2.2%, ff"},
      {[&] {
         // Two conversions but only one argument.
         log().logFormat(1, "missing %d and %d", 1);
         return itsLines.back().substr(2);
       }(),
       notice + "missing %d and %d)"},
      {[&] {
         log().logFormat(1, "unknown %y", 1);
         return itsLines.back().substr(2);
       }(),
       notice + "unknown %y)"},
      {[&] {
         // %n falls into the default branch and is never written through.
         log().logFormat(1, "never %n", 1);
         return itsLines.back().substr(2);
       }(),
       notice + "never %n)"},
      {[&] {
         // 3000 characters are cut to kMaxFormattedLength, so the line minus its "1:" prefix is
         // 2047 long.
         log().logFormat(1, "%s", longText);
         return std::to_string(itsLines.back().size() - 2);
       }(),
       "2047"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.expected);
}

// Below level 5 neither line carries a thread tag; at level 5 both gain one, and the patterns
// expect the test thread to be named "main thread".
TEST_F(qfInfoLogTest, LineShapesShowThreadDetailsAboveLevelFour) {
  log().setNameAndDestination("Quillfen Test", qfInfoLog::dest_none);
  log().setLevel(3);
  EXPECT_TRUE(std::regex_match(log().formatConsoleLine("hello"),
                               std::regex("\\d\\d:\\d\\d:\\d\\d hello\n")));
  EXPECT_TRUE(std::regex_match(
      log().formatFileLine(1, "Listening started on port [8111]."),
      std::regex("[A-Z][a-z][a-z] \\d{1,2} \\d\\d:\\d\\d:\\d\\d notice Quillfen Test:  "
                 "Listening started on port \\[8111\\]\\.\n")));
  log().setLevel(5);
  EXPECT_TRUE(std::regex_match(log().formatConsoleLine("hello"),
                               std::regex("\\d\\d:\\d\\d:\\d\\d \\[\\d+ main thread\\]  hello\n")));
  EXPECT_TRUE(std::regex_match(
      log().formatFileLine(0, "bad"),
      std::regex("[A-Z][a-z][a-z] \\d{1,2} \\d\\d:\\d\\d:\\d\\d error Quillfen Test:  \\[\\d+ "
                 "main thread\\]  bad\n")));
  // An empty name drops "name: ", leaving the level name followed by the tag and its two spaces.
  log().setNameAndDestination("", qfInfoLog::dest_none);
  EXPECT_TRUE(std::regex_match(log().formatFileLine(2, "w"),
                               std::regex(".* warning  \\[\\d+ main thread\\]  w\n")));
}

TEST_F(qfInfoLogTest, RelativeFileNamesBecomeAbsolute) {
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(testing::TempDir());
  // The relative name is resolved against the current directory at the moment setFileName is
  // called.
  log().setFileName("relative.log");
  EXPECT_EQ(log().fileName(), (std::filesystem::current_path() / "relative.log").string());
  std::filesystem::current_path(saved);
}

// At level 5 with a level-5 sink, isFiltered(6) is true, so qfAssert skips the condition and its
// side effect. At level 6 the condition runs, fails and logs at level 5, with the path given
// without its extension.
TEST_F(qfInfoLogTest, AssertionsOnlyLogAndOnlyWhenLevelSixIsAdmitted) {
  capture(5);
  log().setLevel(5);
  int evaluations = 0;
  qfAssert(++evaluations == 0);
  EXPECT_EQ(evaluations, 0); // not evaluated below level 6
  log().setLevel(6);
  qfAssert(++evaluations == 0);
  EXPECT_EQ(evaluations, 1);
  ASSERT_FALSE(itsLines.empty());
  EXPECT_EQ(
      itsLines.back().rfind("5:Assertion failed.  File: lattix/core/qfInfoLog_test, line: ", 0),
      0u);
  EXPECT_NE(itsLines.back().find("Offending command: \"++evaluations == 0\"."), std::string::npos);
}

// Last, because its log-once text stays in the process-wide cache that the tests above count.
TEST_F(qfInfoLogTest, ContextTagsEveryLineOfItsThreadAndIsRestored) {
  // The expected lines show the inner context replacing the tag while it lives and the outer tag
  // returning after it ends.
  capture(7);
  log().logText(3, "before");
  {
    qfLogContext outer("req-1");
    log().logText(3, "outer");
    {
      qfLogContext inner("req-2");
      log().logFormat(3, "inner %d", 2);
    }
    // Another thread's lines carry no tag of this thread.
    std::thread([] { qfInfoLog::get().logText(3, "other thread"); }).join();
    // Log-once keys on the text without the tag.
    log().logText(3 | qfInfoLog::kLogOnce, "tagged once");
  }
  // Outside the context the plain text is already cached, so this untagged repeat is dropped.
  log().logText(3 | qfInfoLog::kLogOnce, "tagged once");
  log().logText(3, "after");
  EXPECT_EQ(itsLines,
            (std::vector<std::string>{"3:before", "3:[req-1] outer", "3:[req-2] inner 2",
                                      "3:other thread", "3:[req-1] tagged once", "3:after"}));
  // Leaving the outer context restores the empty tag.
  EXPECT_EQ(qfLogThreadContext(), "");
}

} // namespace
