// qfSyslogSink: a service's events and log messages in the system log.
//
// Events are numbered texts of a fixed message table (installed, started, stopped, ...); a
// log message travels as event 109, whose text is the message itself. Each goes to syslog
// with the service name as ident and facility daemon; the priority follows the event type
// (error -> LOG_ERR, warning -> LOG_WARNING, information -> LOG_INFO), except that the
// category "Debug" gives LOG_DEBUG.
//
// As a log sink it takes the messages while the log's destination is the system log, so
// that they are not also written to a file or the console.
//
// The writer is injectable for tests. The default one calls syslog(3); when
// $QF_SYSLOG_SOCKET names a datagram socket, it sends the same lines there instead (for
// containers without /dev/log, and for tests of a whole program).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class qfInfoLog;

enum qfEventType { evt_error, evt_warning, evt_information };

class qfSyslogSink {
public:
  // Categories.
  static constexpr uint16_t kCategoryDebug = 1;
  static constexpr uint16_t kCategoryGeneral = 2;
  // Events.
  static constexpr uint32_t kEventInstalled = 100;
  static constexpr uint32_t kEventRemoved = 101;
  static constexpr uint32_t kEventNotRemoved = 102;
  static constexpr uint32_t kEventNoControlHandler = 103;
  static constexpr uint32_t kEventInitializationFailed = 104;
  static constexpr uint32_t kEventStarted = 105;
  static constexpr uint32_t kEventUnsupportedRequest = 106;
  static constexpr uint32_t kEventDebug = 107;
  static constexpr uint32_t kEventStopped = 108;
  static constexpr uint32_t kEventMessage = 109;

  // Receives the syslog priority (LOG_ERR, ...; without facility) and the line's text.
  using Writer = std::function<void(int inPriority, const std::string& inText)>;

  // inIdent is the service name.
  explicit qfSyslogSink(std::string inIdent, Writer inWriter = {});
  ~qfSyslogSink();
  qfSyslogSink(const qfSyslogSink&) = delete;
  qfSyslogSink& operator=(const qfSyslogSink&) = delete;

  // Writes an event of the message table with its insert (%1).
  void writeEvent(uint32_t inEventId, qfEventType inType, uint16_t inCategory,
                  std::string_view inInsert = {});

  // Registers the sink with the log for levels up to inHighestLevel. Detached again by
  // detach() or the destructor; the log must outlive the attachment.
  void attach(qfInfoLog& ioLog, uint8_t inHighestLevel);
  void detach();

  // The sink: while the destination is the system log, writes a message at a level the log
  // admits (and with a text) as event 109 (level 0 error, 2 warning, else information;
  // category "General" below level 4, "Debug" from 4 on) and takes it (true).
  bool consume(const qfInfoLog& inLog, int inLevel, const std::string& inText);

  // The message-table text of an event with %1 replaced by the insert.
  static std::string eventText(uint32_t inEventId, std::string_view inInsert);
  static int priorityFor(qfEventType inType, uint16_t inCategory);

private:
  class DatagramWriter;

  void writeLine(int inPriority, const std::string& inText);

  std::string itsIdent; // syslog(3) keeps a pointer to it while the log is open
  Writer itsWriter;
  std::unique_ptr<DatagramWriter> itsDatagramWriter;
  std::once_flag itsOpenOnce;
  bool itsOpened = false;
  qfInfoLog* itsLog = nullptr;
  int itsSinkId = 0;
};
