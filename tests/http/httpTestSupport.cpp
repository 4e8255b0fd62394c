/*
 * Implements the /proc counters of a running gateway and the raw socket client. Client collects
 * received bytes in itsBuffer: fill adds at most one recv's worth before an absolute deadline, and
 * readHead, readResponse and closedWithin take whole pieces from the front of that buffer. Bytes
 * that arrive past one response therefore stay buffered for the next read. statusLine, header and
 * body then split a response text that readResponse returned.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/http/httpTestSupport.h"

#include <cstring>

namespace httptest {

namespace {

// Counts the entries of a directory. A folder that cannot be opened gives 0, and an error part way
// through stops the count at what was seen.
int countEntries(const std::string& inDir) {
  std::error_code error;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator(inDir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

} // namespace

// /proc/<pid>/task holds one entry per thread of the process.
int Gateway::threadCount() const {
  return countEntries("/proc/" + std::to_string(itsProcess->pid()) + "/task");
}

// /proc/<pid>/fd holds one entry per open descriptor of the process.
int Gateway::descriptorCount() const {
  return countEntries("/proc/" + std::to_string(itsProcess->pid()) + "/fd");
}

Client::Client(uint16_t inPort, const char* inAddress) {
  itsFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (itsFd < 0)
    return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(inPort);
  ::inet_pton(AF_INET, inAddress, &address.sin_addr);
  // connect blocks until it succeeds or fails. Nothing listening on that address leaves
  // itsConnected false, which is what the listen-address tests expect.
  itsConnected = ::connect(itsFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

Client::~Client() {
  if (itsFd >= 0)
    ::close(itsFd);
}

// send may take only part of the data, so the loop continues from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the test process.
bool Client::send(const std::string& inData) {
  size_t sent = 0;
  while (sent < inData.size()) {
    const ssize_t count = ::send(itsFd, inData.data() + sent, inData.size() - sent, MSG_NOSIGNAL);
    if (count <= 0)
      return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

void Client::shutdownWrite() {
  ::shutdown(itsFd, SHUT_WR);
}

// Performs one recv per call. It returns false when the peer already ended, the deadline has
// passed, or poll times out or fails, and it sets itsEnded only when recv reports the end or an
// error.
bool Client::fill(std::chrono::steady_clock::time_point inDeadline) {
  if (itsEnded)
    return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      inDeadline - std::chrono::steady_clock::now());
  // The remaining time is truncated to whole milliseconds, so less than 1 ms left counts as
  // passed.
  if (left.count() <= 0)
    return false;
  pollfd entry{itsFd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char buffer[65536];
  const ssize_t count = ::recv(itsFd, buffer, sizeof(buffer), 0);
  if (count <= 0) {
    itsEnded = true;
    return false;
  }
  itsBuffer.append(buffer, static_cast<size_t>(count));
  return true;
}

std::string Client::readHead(std::chrono::milliseconds inTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + inTimeout;
  size_t end;
  while ((end = itsBuffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline))
      return "";
  // The head keeps its closing blank line, so an interim answer reads back as "HTTP/1.1 100
  // Continue\r\n\r\n".
  std::string head = itsBuffer.substr(0, end + 4);
  itsBuffer.erase(0, end + 4);
  return head;
}

// The head and the body share one time budget. readHead measures from nearly the same moment, so
// the whole call stays within about inTimeout.
std::string Client::readResponse(std::chrono::milliseconds inTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + inTimeout;
  std::string head = readHead(inTimeout);
  if (head.empty())
    return "";
  const std::string length = header(head, "Content-Length");
  // Without Content-Length only the head is returned. A value that is not a number makes
  // std::stoul throw.
  const size_t count = length.empty() ? 0 : std::stoul(length);
  while (itsBuffer.size() < count)
    if (!fill(deadline))
      break;
  // If the peer closes or time runs out first, this returns the part of the body that came.
  const size_t take = std::min(count, itsBuffer.size());
  head += itsBuffer.substr(0, take);
  itsBuffer.erase(0, take);
  return head;
}

// Keeps reading until the peer closes or the deadline passes. It is true only when nothing unread
// is left, including bytes buffered by earlier reads.
bool Client::closedWithin(std::chrono::milliseconds inTimeout, std::string* outExtra) {
  const auto deadline = std::chrono::steady_clock::now() + inTimeout;
  while (!itsEnded && std::chrono::steady_clock::now() < deadline)
    fill(deadline);
  if (outExtra != nullptr)
    *outExtra = itsBuffer;
  return itsEnded && itsBuffer.empty();
}

std::string statusLine(const std::string& inResponse) {
  return inResponse.substr(0, inResponse.find("\r\n"));
}

// Walks the header lines between the status line and the blank line, comparing names without
// regard to case. For "Content-Length: 0" it returns "0".
std::string header(const std::string& inResponse, const std::string& inName) {
  const size_t headEnd = inResponse.find("\r\n\r\n");
  size_t start = inResponse.find("\r\n");
  while (start != std::string::npos && start < headEnd) {
    start += 2;
    const size_t end = inResponse.find("\r\n", start);
    const std::string line = inResponse.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos &&
        strcasecmp(line.substr(0, colon).c_str(), inName.c_str()) == 0)
      return line.substr(colon + 2);
    // start now points at the CRLF that ends this line; the next pass steps over it.
    start = end;
  }
  return "";
}

std::string body(const std::string& inResponse) {
  const size_t headEnd = inResponse.find("\r\n\r\n");
  // A response with no blank line has no body, so the result is "".
  return headEnd == std::string::npos ? "" : inResponse.substr(headEnd + 4);
}

} // namespace httptest
