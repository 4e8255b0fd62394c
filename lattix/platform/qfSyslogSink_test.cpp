/*
 * Checks the sink through an injected writer that records each priority and text in itsLines, so
 * syslog itself is never called. The fixture saves and restores the level and destination of the
 * shared qfInfoLog instance that the tests change. The last test instead binds a real datagram
 * socket, points $QF_SYSLOG_SOCKET at it and matches the received line against the full syslog
 * format.
 */
#include "lattix/platform/qfSyslogSink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <vector>

#include "lattix/core/qfInfoLog.h"

namespace {

// The defaulted == lets EXPECT_EQ compare whole vectors, and the operator<< below prints both
// sides when they differ.
struct Line {
  int priority;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& ioStream, const Line& inLine) {
  return ioStream << "{" << inLine.priority << ", \"" << inLine.text << "\"}";
}

class qfSyslogSinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    itsSavedLevel = log().level();
    itsSavedDestination = log().destination();
  }
  void TearDown() override {
    // Detaching here leaves the global log without a sink that points into a destroyed fixture.
    itsSink.detach();
    log().setLevel(itsSavedLevel);
    log().setDestination(itsSavedDestination);
  }
  static qfInfoLog& log() { return qfInfoLog::get(); }

  std::vector<Line> itsLines;
  // itsLines is declared first, so it is built before the sink whose writer captures this, and
  // destroyed after it.
  qfSyslogSink itsSink{"Quillfen Test", [this](int inPriority, const std::string& inText) {
                         itsLines.push_back({inPriority, inText});
                       }};
  uint8_t itsSavedLevel = 3;
  int32_t itsSavedDestination = qfInfoLog::dest_console;
};

TEST_F(qfSyslogSinkTest, EventsUseTheMessageTableAndTheirTypesPriorities) {
  itsSink.writeEvent(qfSyslogSink::kEventInstalled, evt_information, qfSyslogSink::kCategoryGeneral,
                     "Quillfen Test");
  itsSink.writeEvent(qfSyslogSink::kEventNotRemoved, evt_error, qfSyslogSink::kCategoryGeneral,
                     "Quillfen Test");
  itsSink.writeEvent(qfSyslogSink::kEventStarted, evt_information, qfSyslogSink::kCategoryGeneral);
  itsSink.writeEvent(qfSyslogSink::kEventUnsupportedRequest, evt_error,
                     qfSyslogSink::kCategoryGeneral);
  // The percent sign in the insert arrives unchanged, because the insert is substituted, not
  // formatted.
  itsSink.writeEvent(qfSyslogSink::kEventDebug, evt_warning, qfSyslogSink::kCategoryGeneral,
                     "50% done");
  itsSink.writeEvent(qfSyslogSink::kEventStopped, evt_error, qfSyslogSink::kCategoryDebug);
  EXPECT_EQ(itsLines, (std::vector<Line>{
                          {LOG_INFO, "The Quillfen Test service was installed."},
                          {LOG_ERR, "The Quillfen Test service could not be removed."},
                          {LOG_INFO, "The service was started."},
                          {LOG_ERR, "The service received an unsupported request."},
                          {LOG_WARNING, "Debug: 50% done"},
                          {LOG_DEBUG, "The service was stopped."}, // category Debug wins
                      }));
  EXPECT_EQ(qfSyslogSink::eventText(qfSyslogSink::kEventRemoved, "X"),
            "The X service was removed.");
  EXPECT_EQ(qfSyslogSink::eventText(qfSyslogSink::kEventNoControlHandler, ""),
            "The control handler could not be installed.");
  EXPECT_EQ(qfSyslogSink::eventText(qfSyslogSink::kEventInitializationFailed, ""),
            "The initialization process failed.");
  // Category ids share the message table, so category 1 reads as "Debug".
  EXPECT_EQ(qfSyslogSink::eventText(qfSyslogSink::kCategoryDebug, ""), "Debug");
}

TEST_F(qfSyslogSinkTest, TakesLogMessagesWhileTheDestinationIsTheSystemLog) {
  log().setDestination(qfInfoLog::dest_system);
  log().setLevel(5);
  itsSink.attach(log(), 5);
  // With log level 5 and the sink attached up to 5, levels 0 to 5 produce lines and level 6
  // produces none. Levels 4 and 5 come out as LOG_DEBUG through the Debug category.
  for (int level = 0; level <= 6; ++level)
    log().logFormat(static_cast<uint8_t>(level), "message %d", level);
  log().logText(3, "100% literal");
  // consume takes an empty text without writing it, so no line appears for it.
  log().logText(1, ""); // nothing to write
  EXPECT_EQ(itsLines, (std::vector<Line>{
                          {LOG_ERR, "message 0"},
                          {LOG_INFO, "message 1"},
                          {LOG_WARNING, "message 2"},
                          {LOG_INFO, "message 3"},
                          {LOG_DEBUG, "message 4"},
                          {LOG_DEBUG, "message 5"},
                          {LOG_INFO, "100% literal"},
                      }));

  // Levels the log does not admit reach the sink (it asked for 5) but are not written.
  itsLines.clear();
  log().setLevel(3);
  log().logText(4, "level four");
  log().logText(2, "level two");
  EXPECT_EQ(itsLines, (std::vector<Line>{{LOG_WARNING, "level two"}}));
}

TEST_F(qfSyslogSinkTest, LeavesMessagesAloneForOtherDestinations) {
  log().setDestination(qfInfoLog::dest_file);
  // With the file destination consume returns false and writes nothing, so the only line comes
  // from the second call.
  EXPECT_FALSE(itsSink.consume(log(), 0, "to the file"));
  log().setDestination(qfInfoLog::dest_system);
  EXPECT_TRUE(itsSink.consume(log(), 0, "to syslog"));
  EXPECT_EQ(itsLines, (std::vector<Line>{{LOG_ERR, "to syslog"}}));

  // Detached, the sink sees nothing.
  log().setDestination(qfInfoLog::dest_system);
  itsSink.attach(log(), 5);
  itsSink.detach();
  log().logText(0, "after detach");
  EXPECT_EQ(itsLines.size(), 1u);
}

TEST(qfSyslogSinkSocket, WritesSyslogLinesToTheConfiguredSocket) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qf-syslog-" + std::to_string(::getpid())))
          .string();
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The receive timeout makes recv fail after five seconds instead of hanging when no line
  // arrives.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  ::setenv("QF_SYSLOG_SOCKET", path.c_str(), 1);
  {
    // The sink reads the variable in its constructor, so unsetting it at once keeps sinks built
    // later off the socket. The block destroys the sink before recv, and the datagram stays queued
    // on the bound socket.
    qfSyslogSink sink("Quillfen Test");
    ::unsetenv("QF_SYSLOG_SOCKET");
    sink.writeEvent(qfSyslogSink::kEventMessage, evt_error, qfSyslogSink::kCategoryGeneral,
                    "Unknown option \"-x\".");
  }
  char buffer[512];
  const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
  ASSERT_GT(count, 0);
  // The pattern takes three letters for the month and a space-padded day, as strftime's %b and %e
  // produce. The pid is this process's, since the sink runs in-process.
  const std::string line(buffer, static_cast<size_t>(count));
  // Facility daemon (3 << 3) with LOG_ERR (3).
  EXPECT_TRUE(std::regex_match(
      line, std::regex("<27>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d Quillfen Test\\[" +
                       std::to_string(::getpid()) + "\\]: Unknown option \"-x\"\\.")))
      << line;
  ::close(fd);
  ::unlink(path.c_str());
}

} // namespace
