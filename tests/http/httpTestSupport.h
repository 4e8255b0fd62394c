// What the gateway's HTTP tests share: a running `qfws -f` on a free loopback port with its
// own data folder, and a raw socket client that reads responses as an HTTP client would.
// The general helpers (free port, scratch folder, shell command) are in
// tests/support/qfTestSupport.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace httptest {

// A gateway in the foreground: `qfws -f -p <port> -d <dir> -ll5` plus inArguments, with
// inPreferences written to its preferences file first.
class Gateway {
public:
  Gateway(const std::string& inName, const std::string& inPreferences = "",
          const std::vector<std::string>& inArguments = {}, bool inLoopbackOnly = false) {
    itsDir = qftest::makeTempDir("http-" + inName);
    if (!inPreferences.empty())
      std::ofstream(itsDir + "/preferences.cfg") << inPreferences;
    itsPort = qftest::freePort();
    std::vector<std::string> args{"-f", "-p", std::to_string(itsPort), "-d", itsDir, "-ll5"};
    if (inLoopbackOnly)
      args.push_back("-4");
    args.insert(args.end(), inArguments.begin(), inArguments.end());
    itsProcess = std::make_unique<qfChildProcess>(QF_GATEWAY_PATH, args);
    itsReady =
        itsProcess->waitForError("Listening started on port [" + std::to_string(itsPort) + "].");
  }
  ~Gateway() {
    itsProcess->signal(SIGINT);
    itsProcess->wait();
    std::error_code error;
    std::filesystem::remove_all(itsDir, error);
  }

  bool ready() const { return itsReady; }
  uint16_t port() const { return itsPort; }
  const std::string& dir() const { return itsDir; }
  qfChildProcess& process() { return *itsProcess; }
  std::string url(const std::string& inPath) const {
    return "http://127.0.0.1:" + std::to_string(itsPort) + inPath;
  }
  // Counts from /proc of the gateway process.
  int threadCount() const;
  int descriptorCount() const;

private:
  std::string itsDir;
  uint16_t itsPort = 0;
  std::unique_ptr<qfChildProcess> itsProcess;
  bool itsReady = false;
};

// A blocking TCP client socket.
class Client {
public:
  explicit Client(uint16_t inPort, const char* inAddress = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return itsConnected; }
  bool send(const std::string& inData);
  void shutdownWrite();
  // Reads one response (head, then as many body bytes as Content-Length says); empty when
  // the connection ended or nothing came within the time.
  std::string readResponse(std::chrono::milliseconds inTimeout = std::chrono::seconds(10));
  // Reads exactly up to the end of the next empty line (an interim response).
  std::string readHead(std::chrono::milliseconds inTimeout = std::chrono::seconds(10));
  // True when the peer closed the connection within the time, with no further bytes; the
  // bytes that came instead are in outExtra.
  bool closedWithin(std::chrono::milliseconds inTimeout, std::string* outExtra = nullptr);
  int fd() const { return itsFd; }

private:
  bool fill(std::chrono::steady_clock::time_point inDeadline);

  int itsFd = -1;
  bool itsConnected = false;
  std::string itsBuffer;
  bool itsEnded = false;
};

// The status line of a response.
std::string statusLine(const std::string& inResponse);
// A header's value (name without regard to case), or "" when absent.
std::string header(const std::string& inResponse, const std::string& inName);
// The body after the head.
std::string body(const std::string& inResponse);

} // namespace httptest
