// qfInfoLog: the one process-wide log.
//
// A message has a level from 0 (error) to 7 (most detailed). The log drops messages above
// both its level and the highest level any sink asked for, can suppress repeats (log-once),
// offers each message to its sinks and otherwise writes a console line (standard error) or
// appends a file line, depending on the destination. Logging never throws to its caller.
//
//   qfInfoLog::get().logFormat(1, "Listening started on port [%u].", port);
//   qfInfoLog::get().log(0, qfMessage("Unknown option \"$a\".", 'a', "-x"));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lattix/core/qfMemMutex.h"
#include "lattix/core/qfMessage.h"

class qfInfoLog {
public:
  // The high bit of a level asks for log-once treatment.
  static constexpr uint8_t kLogOnce = 0x80;
  static constexpr size_t kLogOnceCacheLimit = 5000;
  static constexpr size_t kMaxFormattedLength = 2047;

  enum Destination : int32_t {
    dest_none = 0,
    dest_system = 1, // only sinks receive messages
    dest_console = 2,
    dest_file = 3,
  };

  // A sink sees (level, text) and returns true when it consumed the message.
  using Sink = std::function<bool(int inLevel, const std::string& inText)>;

  // One printf argument, kept with its kind so that formats can be checked at run time.
  struct FormatArg {
    enum Kind { kind_int, kind_uint, kind_double, kind_string, kind_pointer };
    Kind kind;
    long long intValue = 0;
    unsigned long long uintValue = 0;
    double doubleValue = 0;
    const char* stringValue = nullptr;
    const void* pointerValue = nullptr;
  };

  static qfInfoLog& get();

  qfInfoLog();
  qfInfoLog(const qfInfoLog&) = delete;
  qfInfoLog& operator=(const qfInfoLog&) = delete;

  // Formats the message and logs its text.
  void log(uint8_t inLevel, const qfMessage& inMessage);
  // Logs a ready text as it stands (it may contain percent signs).
  void logText(uint8_t inLevel, std::string_view inText);
  // printf-style. Arguments are checked against the conversions at run time: a format that
  // does not fit its arguments logs the malformed-message notice instead. Texts are cut at
  // 2047 characters.
  template <typename... Args>
  void logFormat(uint8_t inLevel, const char* inFormat, const Args&... inArgs) {
    if (isFiltered(inLevel & 0x7F))
      return;
    const FormatArg args[] = {toFormatArg(inArgs)..., FormatArg{FormatArg::kind_int}};
    logText(inLevel, formatPrintf(inFormat, args, sizeof...(Args)));
  }

  // True when the level is above both the log level and the highest sink level.
  bool isFiltered(int inLevel) const {
    return inLevel > itsLevel.load(std::memory_order_relaxed) &&
           inLevel > itsSinkLevel.load(std::memory_order_relaxed);
  }

  void setLevel(uint8_t inLevel);
  uint8_t level() const { return itsLevel.load(std::memory_order_relaxed); }
  void setDestination(int32_t inDestination);
  int32_t destination() const { return itsDestination.load(std::memory_order_relaxed); }
  void setNameAndDestination(const std::string& inName, int32_t inDestination);
  // Sets the name, the file (made absolute) and the destination file.
  void setNameAndFile(const std::string& inName, const std::string& inFileName);
  // Sets the file name only; a relative name is made absolute against the current directory.
  void setFileName(const std::string& inFileName);
  std::string fileName() const;
  std::string name() const;

  // Appends a sink and raises the sink level to inHighestLevel when that is higher.
  // Returns an id for removeSink.
  int addSink(Sink inSink, uint8_t inHighestLevel);
  // Removes a sink; the sink level becomes the highest level of the remaining sinks.
  void removeSink(int inId);

  // The console line and the file line for a text, as they would be written now by the
  // calling thread (exposed for tests).
  std::string formatConsoleLine(std::string_view inText) const;
  std::string formatFileLine(int inLevel, std::string_view inText) const;

  // printf formatting with run-time checking; the malformed-message notice on a mismatch.
  static std::string formatPrintf(const char* inFormat, const FormatArg* inArgs, size_t inCount);

  static const char* levelName(int inLevel);

private:
  template <typename T> static FormatArg toFormatArg(const T& inValue) {
    FormatArg arg{FormatArg::kind_int};
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, std::string>) {
      arg.kind = FormatArg::kind_string;
      arg.stringValue = inValue.c_str();
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      arg.kind = FormatArg::kind_string;
      arg.stringValue = inValue;
    } else if constexpr (std::is_array_v<T>) {
      arg.kind = FormatArg::kind_string;
      arg.stringValue = inValue;
    } else if constexpr (std::is_floating_point_v<U>) {
      arg.kind = FormatArg::kind_double;
      arg.doubleValue = static_cast<double>(inValue);
    } else if constexpr (std::is_enum_v<U>) {
      arg.kind = FormatArg::kind_int;
      arg.intValue = static_cast<long long>(inValue);
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      arg.kind = FormatArg::kind_int;
      arg.intValue = inValue;
    } else if constexpr (std::is_integral_v<U>) {
      arg.kind = FormatArg::kind_uint;
      arg.uintValue = inValue;
    } else if constexpr (std::is_pointer_v<U>) {
      arg.kind = FormatArg::kind_pointer;
      arg.pointerValue = static_cast<const void*>(inValue);
    } else {
      static_assert(std::is_pointer_v<U>, "unsupported logFormat argument type");
    }
    return arg;
  }

  void write(int inLevel, const std::string& inText);
  void appendToFile(const std::string& inLine);

  struct SinkEntry {
    int id;
    Sink sink;
    uint8_t highestLevel;
  };

  mutable qfMemMutex itsLock;
  std::atomic<uint8_t> itsLevel{3};
  std::atomic<uint8_t> itsSinkLevel{0};
  std::atomic<int32_t> itsDestination{dest_console};
  std::string itsName;
  std::string itsFileName;
  std::set<std::string> itsLogOnceCache;
  std::vector<SinkEntry> itsSinks;
  int itsNextSinkId = 1;
};

// Shorthands for the process-wide log.
inline qfInfoLog& qfLog() {
  return qfInfoLog::get();
}

// Assertions only log, at level 5, and only while level 6 is admitted; the condition is not
// evaluated otherwise. Execution always continues.
void qfReportAssertion(const char* inFile, int inLine, const char* inCondition);
#define qfAssert(cond)                                                                             \
  do {                                                                                             \
    if (!qfInfoLog::get().isFiltered(6) && !(cond))                                                \
      qfReportAssertion(__FILE__, __LINE__, #cond);                                                \
  } while (0)

// The repository path of a source file without its extension ("lattix/core/qfMessage").
std::string qfSourcePath(const char* inFile);
