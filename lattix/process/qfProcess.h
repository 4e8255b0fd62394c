// qfProcess: the root of the process frame. A program's entry point builds one object of a
// class derived from it and returns what run() returns as the exit code.
//
// Class tree: qfProcess -> qfNTService -> qfServer -> the programs' servers. The virtual
// operations below are declared in the order the tree relies on; each level overrides what it
// needs. run() in the foreground: parse the options (most-derived level first, each level
// handing on to its base), register the main thread, install the console control handler,
// initialize, then the main sequence prepare -> serve -> shutDown, and return exitCode().
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "lattix/netobjects/qfPlaintextPolicy.h"
#include "lattix/platform/qfCrashDumper.h"
#include "lattix/threads/qfEvent.h"
#include "lattix/util/qfOptionList.h"

// The process object answers the settings questions of the layers below it (the crash
// dumper's settings, whether plaintext servers are accepted) for as long as it lives.
class qfProcess : private qfDumpSettingsSource, private qfPlaintextPolicy {
public:
  // Exit codes of the foreground run and the main sequence.
  static constexpr int32_t kExitUnknownOption = 1;
  static constexpr int32_t kExitNetworkStart = 1;
  static constexpr int32_t kExitStandardException = 100;
  static constexpr int32_t kExitOtherException = 101;
  static constexpr int32_t kExitShutDownException = 102;

  qfProcess(std::string inName, std::string inSecondName, std::string inShortName);
  qfProcess(const qfProcess&) = delete;
  qfProcess& operator=(const qfProcess&) = delete;
  virtual ~qfProcess();

  // Runs the process in the foreground and returns its exit code.
  virtual int32_t run(int inArgc, const char* const* inArgv);
  // True once a stop was requested (the main thread's stop event is set).
  virtual bool isStopRequested() const;
  // Walks the option list and consumes what this level knows. Returns false when parsing
  // stopped: a rejected value, or an action such as help or version that ends the run.
  virtual bool parseOptions(qfOptionList& ioOptions);
  virtual void printUsage();
  virtual int32_t reportStatus() { return 0; }
  virtual bool initialize() { return true; }
  virtual void prepare() {}
  // Serves until a stop is requested.
  virtual void serve() = 0;
  virtual void shutDown() {}
  // Logs the exception converted to an error message, at level 0.
  virtual void reportException(const std::exception& inException);
  virtual void requestStop();

  const std::string& name() const { return itsName; }
  const std::string& secondName() const { return itsSecondName; }
  const std::string& shortName() const { return itsShortName; }
  const std::string& versionNumber() const { return itsVersionNumber; }
  const std::string& versionText() const { return itsVersionText; }
  int32_t exitCode() const { return itsExitCode; }
  bool consoleMode() const { return itsConsoleMode; }
  qfSingleEvent& mainThreadEvent() { return *itsMainThread; }

  // The one process object, or null.
  static qfProcess* current();

  // Reads a port: decimal digits (a leading plus and leading zeros allowed), converted
  // completely, 1..65535.
  static std::optional<uint16_t> parsePort(const std::string& inText);

  // Starts and releases the network layer (reference-counted). Public for code that runs
  // requests inside a program without a process object (the gateway's exported functions).
  static bool startNetwork();
  static void releaseNetwork();

protected:
  // A program that reports more than the version number (the agent's protocol level).
  void setVersionText(std::string inText) { itsVersionText = std::move(inText); }
  // The main sequence: reset the stop event, prepare, serve, shutDown; sets exitCode().
  // A caller that already accepts stop requests (the service main) keeps the stop event as
  // it is (inResetStopEvent false), so that a stop that came early is not lost.
  void mainSequence(bool inResetStopEvent = true);
  // Handles one log option (-dl, -ll, -lf, -ld) at inIndex. Returns false when its value was
  // rejected (the message is logged); true otherwise, also when the entry is not a log option.
  bool parseLogOption(qfOptionList& ioOptions, size_t inIndex);
  // Logs "Unknown option ..." for the first unconsumed entry; true when there was one.
  bool reportUnknownOption(const qfOptionList& inOptions) const;
  // The first lines of the version text (name and version, build date, platform).
  void printVersionLines() const;
  // "<version number>:<build number>" on one line (-vv).
  void printVersionNumberLine() const;
  void setExitCode(int32_t inCode) { itsExitCode = inCode; }
  void setConsoleMode(bool inConsoleMode) { itsConsoleMode = inConsoleMode; }
  // Logs an option error: the template with $a = the option spelled without its dash.
  static void logOptionError(const char* inTemplate, std::string_view inOption);

  static constexpr const char kIncorrectArgument[] = "Incorrect argument for option \"$a\".";
  static constexpr const char kRequiresArgument[] = "Option \"$a\" requires an argument.";
  static constexpr const char kUnknownOption[] = "Unknown option \"$a\".";

  // What a process without preferences answers: no on-demand dumps, crash dumps enabled at
  // level 0 into the current directory, no plaintext servers. A server answers from its
  // preferences.
  bool dumpsEnabled() override { return false; }
  qfDumpSettings dumpSettings() override;
  bool plaintextServersAllowed() override { return false; }

private:
  std::string itsName;
  std::string itsSecondName;
  std::string itsShortName;
  std::string itsVersionNumber;
  std::string itsVersionText;
  qfSingleEvent* itsMainThread;
  int32_t itsExitCode = 0;
  bool itsConsoleMode = false;
  qfOptionList itsOptions;
};
