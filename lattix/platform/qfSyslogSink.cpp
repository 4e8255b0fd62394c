/*
 * Turns numbered events and log messages into syslog lines. writeEvent takes the priority from
 * priorityFor and the text from eventText. writeLine then hands the line to exactly one output:
 * the injected Writer; otherwise a DatagramWriter, when $QF_SYSLOG_SOCKET held an absolute path at
 * construction; otherwise syslog(3), opened on first use. attach registers consume with a
 * qfInfoLog, and detach takes the registration back; the destructor calls detach before it closes
 * the log.
 */
#include "lattix/platform/qfSyslogSink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "lattix/core/qfInfoLog.h"

namespace {

struct EventEntry {
  uint32_t id;
  const char* text;
};

// The message table: categories and events share one numbering.
constexpr EventEntry kMessageTable[] = {
    {qfSyslogSink::kCategoryDebug, "Debug"},
    {qfSyslogSink::kCategoryGeneral, "General"},
    {qfSyslogSink::kEventInstalled, "The %1 service was installed."},
    {qfSyslogSink::kEventRemoved, "The %1 service was removed."},
    {qfSyslogSink::kEventNotRemoved, "The %1 service could not be removed."},
    {qfSyslogSink::kEventNoControlHandler, "The control handler could not be installed."},
    {qfSyslogSink::kEventInitializationFailed, "The initialization process failed."},
    {qfSyslogSink::kEventStarted, "The service was started."},
    {qfSyslogSink::kEventUnsupportedRequest, "The service received an unsupported request."},
    {qfSyslogSink::kEventDebug, "Debug: %1"},
    {qfSyslogSink::kEventStopped, "The service was stopped."},
    {qfSyslogSink::kEventMessage, "%1"},
};

} // namespace

// Sends syslog lines as datagrams to a socket of our choosing, in the form syslog(3) uses:
// "<priority>Mmm dd hh:mm:ss ident[pid]: text".
class qfSyslogSink::DatagramWriter {
public:
  explicit DatagramWriter(std::string inPath) : itsPath(std::move(inPath)) {}
  ~DatagramWriter() {
    if (itsFd >= 0)
      ::close(itsFd);
  }

  // The line is built outside the lock. For LOG_ERR the priority field is LOG_DAEMON (3 << 3 = 24)
  // plus 3, which gives "<27>".
  void write(int inPriority, const std::string& inIdent, const std::string& inText) {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    ::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    const std::string line = "<" + std::to_string(LOG_DAEMON | inPriority) + ">" + stamp + " " +
                             inIdent + "[" + std::to_string(::getpid()) + "]: " + inText;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled, so a path shorter than sun_path keeps a terminating zero after
    // it. A longer path drops the line without sending anything.
    if (itsPath.size() >= sizeof(address.sun_path))
      return;
    itsPath.copy(address.sun_path, itsPath.size());
    std::lock_guard<std::mutex> guard(itsLock);
    if (itsFd < 0)
      itsFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (itsFd < 0)
      return;
    // A datagram with no receiver is simply lost, and MSG_NOSIGNAL keeps a failed send from
    // raising SIGPIPE.
    ssize_t ignored = ::sendto(itsFd, line.data(), line.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    (void)ignored;
  }

private:
  std::string itsPath;
  std::mutex itsLock;
  int itsFd = -1;
};

qfSyslogSink::qfSyslogSink(std::string inIdent, Writer inWriter)
    : itsIdent(std::move(inIdent)), itsWriter(std::move(inWriter)) {
  // The environment is read once, and only when no writer was injected. An unset variable or a
  // relative path leaves the sink on syslog(3).
  if (!itsWriter) {
    const char* socketPath = ::getenv("QF_SYSLOG_SOCKET");
    if (socketPath != nullptr && socketPath[0] == '/')
      itsDatagramWriter = std::make_unique<DatagramWriter>(socketPath);
  }
}

qfSyslogSink::~qfSyslogSink() {
  // Detaching first keeps the log from calling consume on a destroyed sink.
  detach();
  if (itsOpened)
    ::closelog();
}

// Only the first "%1" is replaced, and the insert is not scanned again; kEventRemoved with "X"
// gives "The X service was removed.". A text without "%1" drops the insert, and an id missing from
// the table returns the insert alone.
std::string qfSyslogSink::eventText(uint32_t inEventId, std::string_view inInsert) {
  for (const EventEntry& entry : kMessageTable) {
    if (entry.id != inEventId)
      continue;
    std::string text(entry.text);
    if (const size_t at = text.find("%1"); at != std::string::npos)
      text.replace(at, 2, inInsert);
    return text;
  }
  return std::string(inInsert);
}

int qfSyslogSink::priorityFor(qfEventType inType, uint16_t inCategory) {
  if (inCategory == kCategoryDebug)
    return LOG_DEBUG;
  switch (inType) {
  case evt_error:
    return LOG_ERR;
  case evt_warning:
    return LOG_WARNING;
  case evt_information:
    break;
  }
  return LOG_INFO;
}

void qfSyslogSink::writeEvent(uint32_t inEventId, qfEventType inType, uint16_t inCategory,
                              std::string_view inInsert) {
  writeLine(priorityFor(inType, inCategory), eventText(inEventId, inInsert));
}

void qfSyslogSink::writeLine(int inPriority, const std::string& inText) {
  if (itsWriter) {
    itsWriter(inPriority, inText);
    return;
  }
  if (itsDatagramWriter) {
    itsDatagramWriter->write(inPriority, itsIdent, inText);
    return;
  }
  // The log is opened on first use, by whichever thread writes first.
  std::call_once(itsOpenOnce, [this] {
    ::openlog(itsIdent.c_str(), LOG_PID, LOG_DAEMON);
    itsOpened = true;
  });
  ::syslog(LOG_DAEMON | inPriority, "%s", inText.c_str());
}

// Detaching first means repeated attach calls leave one registration, with the latest log and
// level.
void qfSyslogSink::attach(qfInfoLog& ioLog, uint8_t inHighestLevel) {
  detach();
  itsLog = &ioLog;
  itsSinkId = ioLog.addSink(
      [this, &ioLog](int inLevel, const std::string& inText) {
        return consume(ioLog, inLevel, inText);
      },
      inHighestLevel);
}

void qfSyslogSink::detach() {
  if (itsLog != nullptr)
    itsLog->removeSink(itsSinkId);
  itsLog = nullptr;
  itsSinkId = 0;
}

// It returns true whenever the destination is the system log, even when nothing is written because
// the level exceeds the log's or the text is empty. Level 0 gives LOG_ERR, 2 gives LOG_WARNING and
// 1 or 3 give LOG_INFO; from 4 on, the Debug category gives LOG_DEBUG.
bool qfSyslogSink::consume(const qfInfoLog& inLog, int inLevel, const std::string& inText) {
  if (inLog.destination() != qfInfoLog::dest_system)
    return false;
  if (inLevel <= inLog.level() && !inText.empty()) {
    const qfEventType type =
        inLevel == 0 ? evt_error : (inLevel == 2 ? evt_warning : evt_information);
    writeEvent(kEventMessage, type, inLevel < 4 ? kCategoryGeneral : kCategoryDebug, inText);
  }
  return true;
}
