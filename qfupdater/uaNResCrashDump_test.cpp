// The CrashDump response against a dumper whose answers the test chooses.
#include "qfupdater/uaNResCrashDump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/platform/qfCrashDumper.h"
#include "qfupdater/uaServer.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;

// A dumper that answers as told; the process-wide one while it lives.
class ScriptedDumper : public qfDumper {
public:
  // Registers itself with setCurrent; RefusalsAndTheirTexts checks that current() is null again
  // once every scoped instance is gone.
  ScriptedDumper(bool inWrites, std::string inLastDump)
      : itsWrites(inWrites), itsLastDump(std::move(inLastDump)) {
    setCurrent(this);
  }
  bool writeDump() override { return itsWrites; }
  // An empty scripted path makes lastDump report no dump, which the response answers with an empty
  // path and time 0.
  bool lastDump(std::string& outPath) const override {
    outPath = itsLastDump;
    return !outPath.empty();
  }

private:
  bool itsWrites;
  std::string itsLastDump;
};

class uaNResCrashDumpTest : public testing::Test {
protected:
  void SetUp() override {
    // Each test gets its own folder with its own preference file, so a test that writes
    // CrashDumpEnabled touches no other test.
    itsDir = qftest::makeTempDir("uaNResCrashDump");
    itsServer.preferences().setPath((itsDir / "preferences.cfg").string());
  }
  void TearDown() override { fs::remove_all(itsDir); }

  struct Reply {
    int32_t error;
    std::string text;
    std::string path;
    uint32_t time = 0;
  };
  // Sends one request with an empty payload. Path and time are read back from the writer only on
  // success, so a failing reply keeps an empty path and time 0.
  Reply ask() {
    uaNResCrashDump response(itsServer);
    qfNetReader empty(nullptr, 0);
    Reply reply{response.readPayload(empty), response.errorMessage().getText(), "", 0};
    if (reply.error == 0) {
      qfNetReader answer(response.writer().data(), response.writer().count());
      reply.path = answer.getConstString();
      reply.time = answer.getUInt32();
    }
    return reply;
  }

  fs::path itsDir;
  uaServer itsServer;
};

TEST_F(uaNResCrashDumpTest, RefusalsAndTheirTexts) {
  EXPECT_EQ(qfDumper::current(), nullptr);
  // No dumper is current yet, so the not-initialized refusal comes first, before the preference is
  // even looked at.
  Reply reply = ask();
  EXPECT_EQ(reply.error, 261);
  EXPECT_EQ(reply.text, "The crash dumper is not initialized.");

  {
    // The dump write fails, and that is reported before any path is asked for.
    ScriptedDumper failing(false, "");
    reply = ask();
    EXPECT_EQ(reply.error, 261);
    EXPECT_EQ(reply.text, "Crash dumping failed.");
  }
  {
    // The dump is named at a path that is never created, so stat fails and the reply is 1537.
    ScriptedDumper gone(true, (itsDir / "vanished.dmp").string());
    reply = ask();
    EXPECT_EQ(reply.error, 1537);
    EXPECT_EQ(reply.text, "The crash dump file was not found.");
  }
  {
    // A dumper that would otherwise succeed is current, so the 4096 reply shows the preference
    // check alone.
    std::ofstream(itsDir / "preferences.cfg") << "<CrashDumpEnabled value=\"0\" />\n";
    ScriptedDumper working(true, "");
    reply = ask();
    EXPECT_EQ(reply.error, 4096);
    EXPECT_EQ(reply.text, "Crash dumping is not enabled.");
  }
  EXPECT_EQ(qfDumper::current(), nullptr);
}

TEST_F(uaNResCrashDumpTest, AnswersThePathAndTheFilesLocalTime) {
  const fs::path dump = itsDir / "written.dmp";
  std::ofstream(dump) << "core";
  // 2 January 2001, 00:00:00 UTC.
  const time_t when = 978393600;
  // Setting both access and modification times fixes st_mtime at a known instant.
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dump.c_str(), times, 0), 0);
  struct tm local {};
  ::localtime_r(&when, &local);

  ScriptedDumper dumper(true, dump.string());
  Reply reply = ask();
  EXPECT_EQ(reply.error, 0);
  EXPECT_EQ(reply.path, dump.string());
  // The expected value uses the same local offset the code adds, so the check holds in any time
  // zone.
  EXPECT_EQ(reply.time, static_cast<uint32_t>(when + local.tm_gmtoff));

  // A dumper that wrote but names no file: an empty path and time 0.
  ScriptedDumper silent(true, "");
  reply = ask();
  EXPECT_EQ(reply.error, 0);
  EXPECT_EQ(reply.path, "");
  EXPECT_EQ(reply.time, 0u);
}

} // namespace
