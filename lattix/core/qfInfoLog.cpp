/*
 * Implements the process-wide log. logText filters by level and applies the log-once cache when
 * the high bit is set. write() then prefixes the calling thread's context tag and offers the text
 * to each sink before falling back to a console or file line. The name, file name, sink list and
 * log-once cache are used under itsLock, while level, sink level and destination are atomics read
 * without it. formatPrintf is a run-time checked printf: it rebuilds each conversion spec with
 * full-width length modifiers and returns the malformed-message notice on any mismatch.
 */
#include "lattix/core/qfInfoLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "lattix/core/qfDateTime.h"
#include "lattix/core/qfLogContext.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/core/qfThreadInfo.h"

namespace {

constexpr const char kMalformedNotice[] =
    "Failing to log a message because it was malformed. Message template was (";
constexpr const char kLogOnceCleared[] =
    "Clearing all messages from the log_once cache as the maximum size of cache has been "
    "reached.";

// An empty name stays empty, and a name that cannot be made absolute is kept unchanged rather than
// reported.
std::string makeAbsolute(const std::string& inFileName) {
  if (inFileName.empty())
    return inFileName;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(inFileName, error);
  return error ? inFileName : absolute.string();
}

// " [id name] " when the log level shows thread details, else "".
std::string threadTag(int inLogLevel) {
  // Levels 0 to 4 give no tag; from 5 up the line shows the numeric thread id and the thread name.
  if (inLogLevel <= 4)
    return {};
  return " [" + std::to_string(qfCurrentThreadId()) + " " +
         qfThreadInfo::get().callingThreadName() + "] ";
}

// The tag of the calling thread's log lines (a request id while a request is handled).
thread_local std::string theThreadContext;

bool isIntegerKind(qfInfoLog::FormatArg::Kind inKind) {
  return inKind == qfInfoLog::FormatArg::kind_int || inKind == qfInfoLog::FormatArg::kind_uint;
}

} // namespace

qfInfoLog& qfInfoLog::get() {
  // A function-local static, so the log is created on the first call from any thread.
  static qfNoDestructor<qfInfoLog> theLog;
  return *theLog;
}

qfInfoLog::qfInfoLog() : itsLock("qfInfoLog"), itsFileName(makeAbsolute("infoLog.log")) {}

const char* qfInfoLog::levelName(int inLevel) {
  static constexpr const char* kNames[] = {"error", "notice", "warning", "info",
                                           "info",  "debug",  "debug",   "debug"};
  // Levels 3 and 4 both print as info and 5 to 7 as debug; anything outside 0..7 prints as debug.
  return inLevel >= 0 && inLevel <= 7 ? kNames[inLevel] : "debug";
}

void qfInfoLog::log(uint8_t inLevel, const qfMessage& inMessage) {
  // The log-once bit is masked off before filtering, so a filtered message is never formatted.
  if (isFiltered(inLevel & 0x7F))
    return;
  logText(inLevel, inMessage.getText());
}

void qfInfoLog::logText(uint8_t inLevel, std::string_view inText) {
  const int level = inLevel & 0x7F;
  if (isFiltered(level))
    return;
  std::string text(inText);
  try {
    if (inLevel & kLogOnce) {
      qfStMutex guard(itsLock);
      // A text already in the cache is dropped; the check and the insert happen under one lock, so
      // two threads cannot both log the same text.
      if (!itsLogOnceCache.insert(text).second)
        return;
      // The size is checked after inserting, so clearing happens when the cache reaches 5001
      // entries. The text just inserted is still written after the notice, but it is no longer
      // remembered.
      if (itsLogOnceCache.size() > kLogOnceCacheLimit) {
        // The notice is a level-2 message like any other: a log set below 2 does not get it.
        if (!isFiltered(2))
          write(2, kLogOnceCleared);
        itsLogOnceCache.clear();
      }
    }
    write(level, text);
  } catch (...) {
    // Logging never throws to its caller.
  }
}

const std::string& qfLogThreadContext() {
  return theThreadContext;
}

// The tag is thread-local: setting it changes only the calling thread's later lines.
void qfSetLogThreadContext(std::string inTag) {
  theThreadContext = std::move(inTag);
}

void qfInfoLog::write(int inLevel, const std::string& inText) {
  // The tag goes into the text itself, so that sinks (the system log) carry it as well; the
  // log-once cache keys on the plain text, so a tag never makes a message repeat.
  std::string tagged;
  // Example: tag "req-1" and text "outer" give "[req-1] outer".
  if (!theThreadContext.empty())
    tagged = "[" + theThreadContext + "] " + inText;
  const std::string& text = tagged.empty() ? inText : tagged;
  {
    qfStMutex guard(itsLock);
    // Sinks are tried in the order they were added, and one whose highestLevel is below the
    // message level is skipped. The first sink returning true ends the whole write, so later sinks
    // and the console or file never see the message.
    for (const SinkEntry& entry : itsSinks) {
      if (entry.highestLevel < inLevel)
        continue;
      try {
        if (entry.sink(inLevel, text))
          return;
      } catch (...) {
        // A failing sink is skipped.
      }
    }
  }
  // The log's own level is not checked here, so any admitted message reaches the destination.
  // dest_none, dest_system and unknown values write nothing further.
  switch (destination()) {
  case dest_console: {
    const std::string line = formatConsoleLine(text);
    // One write per line so that lines of different threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    break;
  }
  case dest_file:
    appendToFile(formatFileLine(inLevel, text));
    break;
  default:
    break;
  }
}

void qfInfoLog::appendToFile(const std::string& inLine) {
  qfStMutex guard(itsLock);
  // The file is opened and closed for every line under itsLock. A removed file is therefore
  // recreated by the next line, and appends from this process do not interleave.
  const int fd = ::open(itsFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return; // a log file that cannot be opened receives nothing
  ssize_t ignored = ::write(fd, inLine.data(), inLine.size());
  (void)ignored;
  ::close(fd);
}

std::string qfInfoLog::formatConsoleLine(std::string_view inText) const {
  std::string line = qfTime(/*inMode=*/1, /*inUTC=*/false).toText();
  // The tag depends on the log's current level, not on the message's level.
  line += threadTag(level());
  // The thread tag already ends in a space, so a tagged line has two spaces before the text.
  line += ' ';
  line += inText;
  line += '\n';
  return line;
}

std::string qfInfoLog::formatFileLine(int inLevel, std::string_view inText) const {
  // Local date without year, then the time with seconds: "May 7 13:45:12".
  std::string line = qfDateTime(/*inNow=*/true, /*inUTC=*/false)
                         .toText(6, /*inWithYear=*/false, /*inTwoDigitYear=*/false,
                                 /*inWithSeconds=*/true);
  line += ' ';
  line += levelName(inLevel);
  line += ' ';
  // name() takes itsLock itself; an empty name leaves out the "name: " part.
  const std::string processName = name();
  if (!processName.empty()) {
    line += processName;
    line += ": ";
  }
  line += threadTag(level());
  line += ' ';
  line += inText;
  line += '\n';
  return line;
}

void qfInfoLog::setLevel(uint8_t inLevel) {
  // Levels above 7 are clamped to 7.
  itsLevel.store(inLevel > 7 ? 7 : inLevel);
}

void qfInfoLog::setDestination(int32_t inDestination) {
  qfStMutex guard(itsLock);
  itsDestination.store(inDestination);
}

void qfInfoLog::setNameAndDestination(const std::string& inName, int32_t inDestination) {
  qfStMutex guard(itsLock);
  itsName = inName;
  itsDestination.store(inDestination);
}

void qfInfoLog::setNameAndFile(const std::string& inName, const std::string& inFileName) {
  qfStMutex guard(itsLock);
  itsName = inName;
  itsFileName = makeAbsolute(inFileName);
  itsDestination.store(dest_file);
}

void qfInfoLog::setFileName(const std::string& inFileName) {
  qfStMutex guard(itsLock);
  itsFileName = makeAbsolute(inFileName);
}

std::string qfInfoLog::fileName() const {
  qfStMutex guard(itsLock);
  return itsFileName;
}

std::string qfInfoLog::name() const {
  qfStMutex guard(itsLock);
  return itsName;
}

int qfInfoLog::addSink(Sink inSink, uint8_t inHighestLevel) {
  qfStMutex guard(itsLock);
  const int id = itsNextSinkId++;
  itsSinks.push_back({id, std::move(inSink), inHighestLevel});
  // The sink level only rises here; removeSink recomputes it from the sinks that remain.
  if (inHighestLevel > itsSinkLevel.load())
    itsSinkLevel.store(inHighestLevel);
  return id;
}

void qfInfoLog::removeSink(int inId) {
  qfStMutex guard(itsLock);
  std::erase_if(itsSinks, [inId](const SinkEntry& entry) { return entry.id == inId; });
  // With no sinks left the sink level falls to 0, and filtering then rests on the log level alone.
  uint8_t highest = 0;
  for (const SinkEntry& entry : itsSinks)
    highest = std::max(highest, entry.highestLevel);
  itsSinkLevel.store(highest);
}

std::string qfInfoLog::formatPrintf(const char* inFormat, const FormatArg* inArgs, size_t inCount) {
  const auto malformed = [inFormat] {
    // The notice embeds the whole format (empty for a null format) and closes it with ')'.
    return std::string(kMalformedNotice) + (inFormat ? inFormat : "") + ")";
  };
  if (inFormat == nullptr)
    return malformed();

  std::string out;
  // Arguments are consumed left to right by '*' widths and precisions as well as by conversions.
  // inCount excludes the trailing placeholder that logFormat appends.
  size_t next = 0; // next argument
  char piece[512];
  for (const char* p = inFormat; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    // %[flags][width][.precision][length]conversion
    std::string spec = "%";
    // q walks the rest of the spec while spec collects the flags, width and precision to hand to
    // snprintf.
    const char* q = p + 1;
    while (*q != '\0' && strchr("-+ #0'", *q) != nullptr)
      spec += *q++;
    // A '*' takes the next integer argument as the number, and a value outside -10000..10000 makes
    // the format malformed. Example: "%*d" with 5 and 42 builds spec "%5", then "%5lld", which
    // prints "   42".
    const auto takeNumber = [&]() -> bool {
      if (*q == '*') {
        if (next >= inCount || !isIntegerKind(inArgs[next].kind))
          return false;
        const FormatArg& arg = inArgs[next++];
        long long value =
            arg.kind == FormatArg::kind_int ? arg.intValue : static_cast<long long>(arg.uintValue);
        if (value < -10000 || value > 10000)
          return false;
        spec += std::to_string(value);
        ++q;
        return true;
      }
      while (*q >= '0' && *q <= '9')
        spec += *q++;
      return true;
    };
    if (!takeNumber())
      return malformed();
    if (*q == '.') {
      spec += *q++;
      if (!takeNumber())
        return malformed();
    }
    // Length modifiers are dropped, and integer conversions get "ll" added back because every
    // integer argument is held at full width.
    while (*q != '\0' && strchr("hljztLq", *q) != nullptr)
      ++q; // we pass full-width values
    const char conversion = *q;
    // A spec that reaches the end of the format, or a conversion with no argument left, is
    // malformed.
    if (conversion == '\0' || next >= inCount)
      return malformed();
    const FormatArg& arg = inArgs[next++];
    int written = -1;
    switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'c': {
      if (!isIntegerKind(arg.kind))
        return malformed();
      // %c is passed an int converted from whichever integer field the kind fills.
      if (conversion == 'c') {
        spec += 'c';
        written = snprintf(
            piece, sizeof(piece), spec.c_str(),
            static_cast<int>(arg.kind == FormatArg::kind_int ? arg.intValue : arg.uintValue));
      } else {
        spec += "ll";
        spec += conversion;
        // A signed conversion reads an unsigned argument as long long, and an unsigned conversion
        // reads a signed argument as unsigned long long, so %x with -1 prints sixteen f's.
        if (conversion == 'd' || conversion == 'i')
          written =
              snprintf(piece, sizeof(piece), spec.c_str(),
                       arg.kind == FormatArg::kind_int ? arg.intValue
                                                       : static_cast<long long>(arg.uintValue));
        else
          written = snprintf(piece, sizeof(piece), spec.c_str(),
                             arg.kind == FormatArg::kind_uint
                                 ? arg.uintValue
                                 : static_cast<unsigned long long>(arg.intValue));
      }
      break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      double value = 0;
      // Integer arguments are accepted for floating conversions and converted to double.
      if (arg.kind == FormatArg::kind_double)
        value = arg.doubleValue;
      else if (arg.kind == FormatArg::kind_int)
        value = static_cast<double>(arg.intValue);
      else if (arg.kind == FormatArg::kind_uint)
        value = static_cast<double>(arg.uintValue);
      else
        return malformed();
      spec += conversion;
      written = snprintf(piece, sizeof(piece), spec.c_str(), value);
      break;
    }
    case 's': {
      if (arg.kind != FormatArg::kind_string)
        return malformed();
      spec += 's';
      // Strings may be longer than the piece buffer: size the output first.
      const char* text = arg.stringValue ? arg.stringValue : "(null)";
      // The first call only measures the output. The second writes exactly that many characters,
      // with size()+1 leaving snprintf room for its terminator.
      const int length = snprintf(nullptr, 0, spec.c_str(), text);
      if (length < 0)
        return malformed();
      std::string formatted(static_cast<size_t>(length), '\0');
      snprintf(formatted.data(), formatted.size() + 1, spec.c_str(), text);
      out += formatted;
      // written is 0 so that the shared append below adds nothing more for %s.
      written = 0;
      piece[0] = '\0';
      break;
    }
    case 'p': {
      if (arg.kind != FormatArg::kind_pointer && arg.kind != FormatArg::kind_string)
        return malformed();
      spec += 'p';
      // %p also accepts a string argument and prints its address.
      const void* pointer =
          arg.kind == FormatArg::kind_pointer ? arg.pointerValue : arg.stringValue;
      written = snprintf(piece, sizeof(piece), spec.c_str(), pointer);
      break;
    }
    default:
      return malformed(); // unknown conversions, and %n, which we never honour
    }
    if (written < 0)
      return malformed();
    // snprintf returns the untruncated length, so the append is capped at the 511 characters that
    // piece can hold.
    out.append(piece, std::min<size_t>(static_cast<size_t>(written), sizeof(piece) - 1));
    // p moves to the conversion character, and the loop's ++p steps past it.
    p = q;
    // Formatting stops once the output passes 2047 characters, and the result is then cut to
    // exactly 2047.
    if (out.size() > kMaxFormattedLength)
      break;
  }
  if (out.size() > kMaxFormattedLength)
    out.resize(kMaxFormattedLength);
  return out;
}

void qfReportAssertion(const char* inFile, int inLine, const char* inCondition) {
  // Assertions log at level 5, with the source path trimmed by qfSourcePath.
  qfInfoLog::get().logFormat(5,
                             "Assertion failed.  File: %s, line: %d.  Offending command: \"%s\".",
                             qfSourcePath(inFile), inLine, inCondition);
}

std::string qfSourcePath(const char* inFile) {
  // A null file gives an empty path.
  std::string path(inFile ? inFile : "");
  // A compiler cache that rewrites absolute paths relative to the build folder leaves
  // "../" in front of the repository path.
  for (;;) {
    if (path.rfind("../", 0) == 0)
      path.erase(0, 3);
    else if (path.rfind("./", 0) == 0)
      path.erase(0, 2);
    else
      break;
  }
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // Example: "../../lattix/core/qfMessage.cpp" loses both "../" and then ".cpp", giving
  // "lattix/core/qfMessage". A dot found only in a directory, as in "a.b/c", is kept.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    path.resize(dot);
  return path;
}
