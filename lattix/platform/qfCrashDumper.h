// qfDumper and qfCrashDumper: crash dumps and the last word of a crashing process.
//
// qfDumper is the process-wide crash dumper as the rest of the system sees it: configured once
// from the preferences while the server prepares, able to write a dump on demand, and
// remembering the last dump it wrote. The base class writes nothing.
//
// qfCrashDumper is the Linux dumper, the class of the process-wide instance. Dumps are ELF
// core files (see qfCrashDumperCore.h) named "<program>-<pid>-<date>-<time>-<n>.dmp" in the
// dump directory; gdb opens them. Its exception filter, installed by the process frame before
// anything else runs, catches the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) on
// an alternate stack and std::terminate: it logs
//   Caught an unhandled exception 0x<signal number> at 0x<instruction address>
// at level 0, writes a dump when dumps on crashes are enabled, and ends the process with the
// signal it received, so that its parent or service manager sees the true cause. From the
// signal on, everything it does is async-signal-safe; the log line is written with the log's
// destination, file and name as they were last noted (noteLogSettings), without taking the
// log's lock.
//
// Preferences (read by configure from the running server, through the qfDumpSettingsSource
// its process frame installed):
//   CrashDumpEnabled    bool, default true: write a dump on a crash
//   CrashDumpDirectory  text, default the data directory (a relative path is taken from
//                       there): where dumps go. It is not created.
//   CrashDumpLevel      0 (and any other value) normal, 1 all private memory, 2 all memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "lattix/core/qfNoDestructor.h"
#include "lattix/platform/qfCrashDumperCore.h"

// What configure applies.
struct qfDumpSettings {
  bool enabled = true;
  std::string directory;
  uint32_t level = 0;
};

// Where a dumper finds its settings: the process frame installs one for as long as it lives
// (the server's preferences). With none installed there is no process to ask.
class qfDumpSettingsSource {
public:
  // Whether an on-demand dump through writeDumpIfEnabled is allowed now.
  virtual bool dumpsEnabled() = 0;
  // The settings configure() applies now.
  virtual qfDumpSettings dumpSettings() = 0;

protected:
  ~qfDumpSettingsSource() = default;
};

class qfDumper {
public:
  qfDumper() = default;
  qfDumper(const qfDumper&) = delete;
  qfDumper& operator=(const qfDumper&) = delete;
  virtual ~qfDumper();

  // Reads the settings. The base class only marks itself configured.
  virtual void configure();
  // Writes a dump of the running process now; true when it was written. Any thread.
  virtual bool writeDump();
  // writeDump, when an installed settings source allows it (a server's "CrashDumpEnabled"
  // preference, default true); otherwise false.
  virtual bool writeDumpIfEnabled();
  // The path of the last dump written; false when there was none.
  virtual bool lastDump(std::string& outPath) const;

  bool isConfigured() const { return itsConfigured.load(); }
  std::string dumpDirectory() const;

  // The process-wide instance, or null before the process frame created it.
  static qfDumper* current();

  // Installs the settings source; remove takes it away again if it is still the installed one.
  static void installSettingsSource(qfDumpSettingsSource* inSource);
  static void removeSettingsSource(qfDumpSettingsSource* inSource);

protected:
  void setConfigured() { itsConfigured.store(true); }
  void setDumpDirectory(std::string inDirectory);
  void setLastDump(std::string inPath);
  // Makes this the process-wide instance.
  static void setCurrent(qfDumper* inDumper);

private:
  mutable std::mutex itsLock;
  std::string itsLastDumpPath;
  std::string itsDumpDirectory;
  std::atomic<bool> itsConfigured{false};
};

class qfCrashDumper : public qfDumper {
public:
  static constexpr const char kKeyEnabled[] = "CrashDumpEnabled";
  static constexpr const char kKeyDirectory[] = "CrashDumpDirectory";
  static constexpr const char kKeyLevel[] = "CrashDumpLevel";
  static constexpr const char kTextUnhandled[] = "Caught an unhandled exception 0x%lX at 0x%lX";

  using Settings = qfDumpSettings;

  // The process-wide instance (created on first use, never destroyed: a crash may come at
  // any time until the process is gone).
  static qfCrashDumper& instance();

  // Installs the fatal-signal handlers, the terminate handler and the calling thread's
  // alternate signal stack, and notes the log settings. The process frame calls it from run
  // and from the service main; calling it again is harmless.
  static void installExceptionFilter();
  // Gives the calling thread an alternate signal stack for the rest of its life, so that a
  // stack overflow on it is still logged and dumped. Threads without one die of the overflow
  // unlogged; every qfThread has its own (see qfAltSignalStack).
  static void prepareThread();
  // Copies the log's destination, file, name and the local time offset where the signal
  // handler can read them. Call after the log settings changed.
  static void noteLogSettings();

  // Takes the settings of the installed source, then configure(Settings); without a source it
  // only marks itself configured.
  void configure() override;
  void configure(const Settings& inSettings);
  // An on-demand dump of the normal kind into the dump directory. Logs the outcome.
  bool writeDump() override;

  // The dump kind a "CrashDumpLevel" value stands for.
  static qfCoreKind kindForLevel(uint32_t inLevel);
  // Whether a crash writes a dump (configured and enabled), and of what kind.
  bool dumpsOnCrash() const;
  qfCoreKind crashKind() const;

private:
  template <typename T> friend class qfNoDestructor;
  qfCrashDumper() = default;
};
