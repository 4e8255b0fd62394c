// A test's view of the process log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qftest {

// Collects every text the log writes at levels up to inHighestLevel while it exists, and
// keeps those texts from the log's own destination. A level of 7 also turns tracing on for
// that time. Other threads may log while the test reads; the queries take a snapshot.
class LogCapture {
public:
  explicit LogCapture(uint8_t inHighestLevel = 7);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts in the order they were logged, with and without their levels.
  std::vector<std::pair<int, std::string>> entries();
  std::vector<std::string> texts();
  // All texts, each followed by a line end (for failure messages).
  std::string all();

  // True when a text (at inLevel, in the second form) contains inPart.
  bool contains(std::string_view inPart);
  bool contains(int inLevel, std::string_view inPart);
  size_t countContaining(std::string_view inPart);
  size_t countStartingWith(std::string_view inPrefix);

private:
  int itsId = 0;
  std::mutex itsLock;
  std::vector<std::pair<int, std::string>> itsEntries;
};

} // namespace qftest
