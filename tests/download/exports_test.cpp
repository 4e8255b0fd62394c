// libqfws.so as other programs use it: a C program loads it with dlopen and runs requests
// against a real qfcentral; the library's dynamic symbol table holds the exported functions
// and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

using qftest::readFile;

// qfcentral writing its log to a file in its data folder.
class Central {
public:
  // Starts qfcentral with an in-memory database and a log file in a fresh temporary folder, then
  // waits for the log line that shows it is serving. itsPort is initialised before the body runs
  // because members follow declaration order, and itsLog is built from itsDir there.
  Central() : itsDir(qftest::makeTempDir("exports-central")), itsPort(qftest::freePort()) {
    itsLog = itsDir + "/central.log";
    itsProcess = std::make_unique<qfChildProcess>(
        QF_CENTRAL_PATH,
        std::vector<std::string>{"-f", "-a", "127.0.0.1", "-p", std::to_string(itsPort), "-d",
                                 itsDir, "--database", ":memory:", "-lf", itsLog});
    // The port is part of the line, so a log left by another central on a different port cannot
    // satisfy the wait.
    const std::string ready = "Listening started on port [" + std::to_string(itsPort) + "].";
    // Polls up to 300 times at 100 ms, about 30 seconds. If the line never appears, itsReady stays
    // false and the test prints the log instead of hanging.
    for (int i = 0; i < 300 && !itsReady; ++i) {
      itsReady = readFile(itsLog).find(ready) != std::string::npos;
      if (!itsReady)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Stops the process with SIGINT and waits for it before deleting the folder, so the folder is
  // not removed while central may still be writing its log. The error_code overload keeps a failed
  // removal from throwing out of a destructor.
  ~Central() {
    itsProcess->signal(SIGINT);
    itsProcess->wait();
    std::error_code error;
    std::filesystem::remove_all(itsDir, error);
  }
  bool ready() const { return itsReady; }
  uint16_t port() const { return itsPort; }
  const std::string& log() const { return itsLog; }

private:
  std::string itsDir;
  std::string itsLog;
  uint16_t itsPort;
  std::unique_ptr<qfChildProcess> itsProcess;
  bool itsReady = false;
};

TEST(ExportsTest, ACProgramLoadsTheLibraryAndRunsRequests) {
  Central central;
  ASSERT_TRUE(central.ready()) << readFile(central.log());
  // The library reads the gateway's settings from the folder QF_WS_DATA_DIR names.
  const std::string gatewayDir = qftest::makeTempDir("exports-gateway");
  std::ofstream(gatewayDir + "/preferences.cfg")
      << "<DefaultCentralServer value=\"127.0.0.1\" />\n"
      << "<CentralServerPort value=\"" << central.port() << "\" />\n"
      << "<MaxContentSize value=\"64\" />\n";
  // The third argument must match MaxContentSize above: 64 × 1024 = 65536 bytes. The C program
  // sends one byte more than this and expects the refusal.
  qfChildProcess program(QF_DLOPEN_TEST_PATH, {QF_LIBRARY_PATH, central.log(), "65536"},
                         {"QF_WS_DATA_DIR=" + gatewayDir});
  // Allows 60 seconds for the whole run. Passing needs both exit code 0 and output of exactly
  // "PASS\n"; stderr carries the reason for any failure.
  const int code = program.wait(std::chrono::seconds(60));
  EXPECT_EQ(code, 0) << program.errors();
  EXPECT_EQ(program.output(), "PASS\n") << program.errors();
  std::error_code error;
  std::filesystem::remove_all(gatewayDir, error);
}

TEST(ExportsTest, OnlyTheExportedFunctionsAreVisible) {
  // nm -D --defined-only lists only the symbols the library itself defines in its dynamic table,
  // one "address kind name" line per symbol.
  qfChildProcess nm("/usr/bin/nm", {"-D", "--defined-only", QF_LIBRARY_PATH});
  ASSERT_EQ(nm.wait(), 0) << nm.errors();
  std::set<std::string> names;
  std::istringstream lines(nm.output());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, kind, name;
    words >> address >> kind >> name;
    // Lines with fewer than three words leave name empty and are skipped.
    if (!name.empty())
      names.insert(name);
  }
  // The sets must be equal, so any extra exported symbol fails the test as surely as a missing
  // one.
  EXPECT_EQ(names, (std::set<std::string>{"releaseResult", "setSessionTimeout", "ssoRequest",
                                          "wsdlDocRequest", "wsdlRequest", "xmlRequest"}));
}

} // namespace
