/*
 * Base of a runnable process: it parses the command-line options, runs initialize, sets up the
 * network and then runs either the status report or the main sequence (prepare, serve, shutDown),
 * turning exceptions into exit codes. The constructor registers the instance as the current
 * process, dump settings source and plaintext policy; the destructor undoes this. Stopping goes
 * through the main thread's stop event: requestStop sets it, isStopRequested reads it, and the
 * console-control handler reaches the process through current() rather than a stored pointer.
 */
#include "lattix/process/qfProcess.h"

#include <algorithm>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/platform/qfConsoleControl.h"
#include "lattix/platform/qfCrashDumper.h"
#include "lattix/platform/qfPlatform.h"
#include "lattix/qfBuildInfo.h"
#include "lattix/threads/qfThread.h"

namespace {

constexpr const char kSourcePath[] = "lattix/process/qfProcess";
constexpr const char kCopyright[] = "Copyright (C) 2026 Quillfen. All rights reserved.";

// The most recently constructed process; read by current() and by the console-control handler in
// run().
std::atomic<qfProcess*> gCurrentProcess{nullptr};

std::mutex gNetworkLock;
// Counts startNetwork calls not yet matched by releaseNetwork; guarded by gNetworkLock.
int gNetworkUsers = 0;

} // namespace

qfProcess::qfProcess(std::string inName, std::string inSecondName, std::string inShortName)
    : itsName(std::move(inName)), itsSecondName(std::move(inSecondName)),
      itsShortName(std::move(inShortName)), itsVersionNumber(qf::build::kVersionNumber),
      itsMainThread(&qfMainThread::instance().stopEvent()) {
  // Version number, architecture and at most the first 8 characters of the revision in brackets; a
  // shorter revision is kept whole.
  itsVersionText = itsVersionNumber + " " + qfArchitectureText() + " [" +
                   std::string(qf::build::kRevision).substr(0, 8) + "]";
  gCurrentProcess.store(this);
  qfDumper::installSettingsSource(this);
  qfPlaintextPolicy::install(this);
}

qfProcess::~qfProcess() {
  qfPlaintextPolicy::remove(this);
  qfDumper::removeSettingsSource(this);
  qfProcess* self = this;
  // Clears the registration only if it still names this object, so destroying an older process
  // leaves a newer one current.
  gCurrentProcess.compare_exchange_strong(self, nullptr);
}

qfDumpSettings qfProcess::dumpSettings() {
  qfDumpSettings settings;
  std::error_code error;
  // The error_code overload does not throw; on failure the directory comes out empty.
  settings.directory = std::filesystem::current_path(error).string();
  return settings;
}

qfProcess* qfProcess::current() {
  return gCurrentProcess.load();
}

bool qfProcess::isStopRequested() const {
  return itsMainThread->isSet();
}

void qfProcess::requestStop() {
  itsMainThread->set();
}

void qfProcess::reportException(const std::exception& inException) {
  qfInfoLog::get().log(0, fromException(inException));
}

void qfProcess::logOptionError(const char* inTemplate, std::string_view inOption) {
  qfInfoLog::get().log(0, qfMessage(inTemplate, 'a', std::string(inOption)));
}

bool qfProcess::reportUnknownOption(const qfOptionList& inOptions) const {
  const qfOptionList::Entry* unknown = inOptions.firstUnconsumed();
  // Only the first unconsumed entry is logged, and it decides the result.
  if (unknown == nullptr)
    return false;
  logOptionError(kUnknownOption, unknown->text);
  return true;
}

std::optional<uint16_t> qfProcess::parsePort(const std::string& inText) {
  // A single leading '+' is allowed, so "+" alone and the empty string both yield no port.
  size_t start = !inText.empty() && inText[0] == '+' ? 1 : 0;
  if (start == inText.size())
    return std::nullopt;
  // Leading zeros are only zeros: "000080" is port 80. The value is bounded as it grows.
  uint32_t value = 0;
  for (size_t i = start; i < inText.size(); ++i) {
    if (inText[i] < '0' || inText[i] > '9')
      return std::nullopt;
    // The clamp keeps long inputs from overflowing: "70000" reaches 70000 and is held at 65536,
    // then rejected below.
    value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(inText[i] - '0'), 65536);
  }
  // The accepted range is 1 to 65535.
  if (value == 0 || value >= 65536)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool qfProcess::parseLogOption(qfOptionList& ioOptions, size_t inIndex) {
  if (ioOptions.optionLetter(inIndex) != 'D' && ioOptions.optionLetter(inIndex) != 'L')
    return true;
  const std::string& text = ioOptions[inIndex].text;
  // Text shorter than three characters has no second option letter and is left alone.
  if (text.size() < 3)
    return true;
  const char first = static_cast<char>(toupper(static_cast<unsigned char>(text[1])));
  const char second = static_cast<char>(toupper(static_cast<unsigned char>(text[2])));
  qfInfoLog& log = qfInfoLog::get();
  // True only for a present, non-empty value whose first character is a digit from '0' to
  // inHighest.
  const auto isDigitUpTo = [](const std::optional<std::string>& inValue, char inHighest) {
    return inValue && !inValue->empty() && (*inValue)[0] >= '0' && (*inValue)[0] <= inHighest;
  };

  if ((first == 'D' && second == 'L') || (first == 'L' && second == 'D')) {
    // Takes the value from the fourth character on, for -dl and -ld alike; its first character
    // must be 0 to 5.
    const std::optional<std::string> value = ioOptions.takeValue(inIndex, 3);
    if (!isDigitUpTo(value, '5')) {
      logOptionError(kIncorrectArgument, "dl");
      return false;
    }
    // -dl with a fifth value character F sends the log to the file.
    if (first == 'D' && value->size() > 4 &&
        toupper(static_cast<unsigned char>((*value)[4])) == 'F')
      log.setDestination(qfInfoLog::dest_file);
    return true;
  }
  if (first == 'L' && second == 'L') {
    const std::optional<std::string> value = ioOptions.takeValue(inIndex, 3);
    // -ll takes exactly one digit from 0 to 7.
    if (!isDigitUpTo(value, '7') || value->size() != 1) {
      logOptionError(kIncorrectArgument, "ll");
      return false;
    }
    log.setLevel(static_cast<uint8_t>((*value)[0] - '0'));
    return true;
  }
  if (first == 'L' && second == 'F') {
    // Without a value the log goes to a file under the process name; "system" and "console" match
    // without case, and any other value is taken as the file name.
    const std::optional<std::string> value = ioOptions.takeValue(inIndex, 3);
    if (!value) {
      log.setNameAndDestination(itsName, qfInfoLog::dest_file);
    } else if (qfEqualsNoCase(*value, "system")) {
      log.setNameAndDestination(itsName, qfInfoLog::dest_system);
    } else if (qfEqualsNoCase(*value, "console")) {
      log.setNameAndDestination(itsName, qfInfoLog::dest_console);
    } else {
      log.setNameAndFile(itsName, *value);
    }
    return true;
  }
  // Other -d/-l options are left for the caller's unknown-option check.
  return true;
}

// Help and version end parsing at once, so options after them are never looked at; false tells
// run() to skip the main sequence. A bad log option also returns false.
bool qfProcess::parseOptions(qfOptionList& ioOptions) {
  for (size_t i = 0; i < ioOptions.size(); ++i) {
    switch (ioOptions.optionLetter(i)) {
    case 'H':
    case '?':
      ioOptions[i].consumed = true;
      printUsage();
      return false;
    case 'V':
      ioOptions[i].consumed = true;
      // Only the exact -vv selects the short number line; any other -v... prints the full version
      // lines.
      if (ioOptions.isWhole(i, "-vv")) {
        printVersionNumberLine();
      } else {
        printVersionLines();
      }
      return false;
    case 'D':
    case 'L':
      if (!parseLogOption(ioOptions, i))
        return false;
      break;
    default:
      break;
    }
  }
  return true;
}

void qfProcess::printVersionLines() const {
  std::cout << itsName << ", version " << itsVersionText << "\n"
            << "Build date: " << qf::build::kBuildDate << "\n"
            << "Platform: " << qfPlatformText() << std::endl;
}

void qfProcess::printVersionNumberLine() const {
  std::cout << itsVersionNumber << ":" << qf::build::kBuildNumber << std::endl;
}

void qfProcess::printUsage() {
  // No trailing newline yet: the second name, when set, goes on the same line.
  std::cout << "\n" << itsName << ", version " << itsVersionText;
  if (!itsSecondName.empty())
    std::cout << " -- " << itsSecondName;
  std::cout << ".\n"
            << kCopyright << "\n"
            << "Build date: " << qf::build::kBuildDate << "\n"
            << "Platform: " << qfPlatformText() << "\n\n"
            << std::endl;
}

bool qfProcess::startNetwork() {
  std::lock_guard<std::mutex> guard(gNetworkLock);
  // A peer that closes its end must give a write error, not end the process.
  if (gNetworkUsers++ == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    // Every connection costs descriptors: the soft limit a service manager starts us with
    // (1024 under systemd) would refuse connections long before the configured limits do.
    const qfDescriptorLimit limit = qfRaiseDescriptorLimit();
    qfInfoLog& log = qfInfoLog::get();
    if (limit.error != 0)
      log.logText(1, fmt::format("Unable to raise the open descriptor limit from {} to {} "
                                 "(error {}).",
                                 limit.soft, limit.hard, limit.error));
    else
      log.logText(
          4, fmt::format("Open descriptor limit: {} (hard limit {}).", limit.soft, limit.hard));
  }
  return true;
}

// Never lets the count go below zero, so an extra release is harmless.
void qfProcess::releaseNetwork() {
  std::lock_guard<std::mutex> guard(gNetworkLock);
  if (gNetworkUsers > 0)
    --gNetworkUsers;
}

int32_t qfProcess::run(int inArgc, const char* const* inArgv) {
  itsExitCode = 0;
  // Mode switches are left out of the option list, so -status is found by scanning the raw
  // arguments, case-insensitively.
  itsOptions = qfOptionList(inArgc, inArgv, /*inSkipModeSwitches=*/true);
  bool statusOnly = false;
  for (int i = 1; i < inArgc; ++i)
    if (inArgv[i] != nullptr && qfEqualsNoCase(inArgv[i], "-status"))
      statusOnly = true;

  // Options are parsed before the main thread is registered; initialize and the network still run
  // when parsing ended with help or version, and the run then returns after releasing the network.
  const bool parsed = parseOptions(itsOptions);
  qfThread::registerMainThread();
  qfInfoLog& log = qfInfoLog::get();
  if (parsed)
    log.logFormat(5, "%s", "Preparing to start.");

  // Lives until run() returns; a console interrupt requests a stop on whichever process is current
  // then.
  qfConsoleControl consoleControl([] {
    if (qfProcess* process = qfProcess::current())
      process->requestStop();
  });
  qfCrashDumper::installExceptionFilter();

  bool initialized = false;
  try {
    initialized = initialize();
  } catch (const std::exception& e) {
    reportException(e);
  } catch (...) {
    reportException(qfException(qfErrorMessage::internalError(kSourcePath, __LINE__)));
  }
  // A failed or throwing initialize returns the exit code as it stands, 0 unless initialize set
  // one.
  if (!initialized)
    return itsExitCode;

  if (!startNetwork()) {
    log.logFormat(0, "%s", "Unable to start network library.");
    return kExitNetworkStart;
  }
  if (!parsed) {
    releaseNetwork();
    return itsExitCode;
  }
  if (reportUnknownOption(itsOptions)) {
    releaseNetwork();
    return kExitUnknownOption;
  }
  // -status runs reportStatus instead of the main sequence, and its result becomes the exit code.
  if (statusOnly) {
    itsExitCode = reportStatus();
  } else {
    mainSequence();
  }
  releaseNetwork();
  return itsExitCode;
}

void qfProcess::mainSequence(bool inResetStopEvent) {
  // Clears a stop left over from an earlier run, so serve does not end at once.
  if (inResetStopEvent)
    itsMainThread->reset();
  try {
    prepare();
    serve();
  } catch (const std::exception& e) {
    reportException(e);
    itsExitCode = kExitStandardException;
  } catch (...) {
    reportException(qfException(qfErrorMessage::internalError(kSourcePath, __LINE__)));
    itsExitCode = kExitOtherException;
  }
  // shutDown runs even after prepare or serve threw. A std::exception from it is logged at level 6
  // and keeps the earlier exit code; anything else sets kExitShutDownException.
  try {
    shutDown();
  } catch (const std::exception& e) {
    qfInfoLog::get().logFormat(6, "%s", e.what());
  } catch (...) {
    itsExitCode = kExitShutDownException;
  }
}
