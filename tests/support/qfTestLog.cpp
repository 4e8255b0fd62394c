/*
 * Registers a sink with the process-wide qfInfoLog for as long as a LogCapture lives and appends
 * each level and text it receives under itsLock. Every query starts from entries(), which copies
 * the list under the lock, and then scans that copy without holding it.
 */
#include "tests/support/qfTestLog.h"

#include "lattix/core/qfInfoLog.h"

namespace qftest {

LogCapture::LogCapture(uint8_t inHighestLevel) {
  itsId = qfInfoLog::get().addSink(
      [this](int inLevel, const std::string& inText) {
        std::lock_guard<std::mutex> guard(itsLock);
        itsEntries.emplace_back(inLevel, inText);
        return true;
      },
      inHighestLevel);
}

LogCapture::~LogCapture() {
  qfInfoLog::get().removeSink(itsId);
}

std::vector<std::pair<int, std::string>> LogCapture::entries() {
  std::lock_guard<std::mutex> guard(itsLock);
  // A copy is returned so callers can iterate while other threads keep appending.
  return itsEntries;
}

std::vector<std::string> LogCapture::texts() {
  std::vector<std::string> result;
  // The snapshot is a fresh copy, so its texts can be moved out.
  for (auto& [level, text] : entries())
    result.push_back(std::move(text));
  return result;
}

std::string LogCapture::all() {
  std::string result;
  for (const std::string& text : texts())
    result += text + "\n";
  return result;
}

bool LogCapture::contains(std::string_view inPart) {
  return countContaining(inPart) > 0;
}

bool LogCapture::contains(int inLevel, std::string_view inPart) {
  for (const auto& [level, text] : entries())
    if (level == inLevel && text.find(inPart) != std::string::npos)
      return true;
  return false;
}

size_t LogCapture::countContaining(std::string_view inPart) {
  size_t count = 0;
  for (const std::string& text : texts())
    count += text.find(inPart) != std::string::npos;
  return count;
}

size_t LogCapture::countStartingWith(std::string_view inPrefix) {
  size_t count = 0;
  for (const std::string& text : texts())
    count += text.starts_with(inPrefix);
  return count;
}

} // namespace qftest
