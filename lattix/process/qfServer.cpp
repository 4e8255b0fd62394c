/*
 * Serves network connections as the level of the process tree above qfNTService. parseOptions and
 * parseServiceOptions read the command line; prepare sets up the data directory and preference
 * file, applies log settings and the "Arguments" preference, and starts a timer worker thread that
 * keeps re-reading the log preferences. serve listens on the port and passes each accepted
 * connection to takeConnection, which starts a qfNetObjectHandler, or a refusing one when over the
 * connection limit. shutDown stops the worker threads, then the handlers, then releases the
 * listener. itsLock guards the worker, handler and refusal lists and the response factories, while
 * itsLogPreferencesLock serializes applyLogPreferences between the timer thread and the accept
 * loop.
 */
#include "lattix/process/qfServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/platform/qfCrashDumper.h"
#include "lattix/platform/qfPlatform.h"
#include "lattix/platform/qfServiceManager.h"
#include "lattix/qfBuildInfo.h"
#include "lattix/threads/qfTimerThread.h"

namespace {

constexpr const char kTextNoAppData[] = "Unable to get application data directory.";
constexpr const char kTextUnknownArgument[] =
    "Unknown argument option \"$a\" found in preference file.";

// Creates a directory (mode 0755) unless it exists; 1546 when that fails.
void ensureDirectory(const std::string& inPath) {
  // An existing regular file with that name passes the EEXIST test but fails is_directory, so it
  // throws as well.
  if (::mkdir(inPath.c_str(), 0755) == 0 || errno == EEXIST) {
    std::error_code error;
    if (std::filesystem::is_directory(inPath, error))
      return;
  }
  throw qfException(qfErr_createDirectory, kTextCreateDirectory, 'f', inPath);
}

// The text of the exception being handled; call from a catch block.
std::string currentExceptionText() {
  try {
    // Rethrowing the active exception is the way to classify it; a bare throw with no active
    // exception calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return fromException(e).getText();
  } catch (...) {
    return "unknown exception";
  }
}

bool isSecretKey(const std::string& inKey) {
  // kSecretKeys is split on commas and compared without case, so a key matches a listed entry
  // however it is capitalized.
  for (const std::string_view theKey : qfSplit(qfServer::kSecretKeys, ','))
    if (qfEqualsNoCase(theKey, inKey))
      return true;
  return false;
}

} // namespace

qfServer::qfServer(std::string inName, std::string inSecondName, std::string inShortName,
                   std::string inDescription, uint16_t inPort, uint32_t inMaxConnections)
    : qfNTService(std::move(inName), std::move(inSecondName), std::move(inShortName),
                  std::move(inDescription)),
      itsMaxConnections(inMaxConnections), itsPort(inPort), itsPreferences(kPreferencesFileName) {
  // Registered here so that takeConnection copies it into every handler; it captures this and
  // builds connectInfo from the preferences as they are when a connect request arrives.
  addResponseFactory(qfNOT_Connect,
                     [this] { return std::make_shared<qfNetResConnect>(connectInfo()); });
}

bool qfServer::dumpsEnabled() {
  // Defaults to true, so a server without the key allows on-demand dumps, unlike the base process.
  return itsPreferences.getBool(qfCrashDumper::kKeyEnabled, true);
}

qfDumpSettings qfServer::dumpSettings() {
  qfDumpSettings settings;
  settings.enabled = itsPreferences.getBool(qfCrashDumper::kKeyEnabled, true);
  settings.level = itsPreferences.getInteger(qfCrashDumper::kKeyLevel, 0);
  std::filesystem::path directory(itsPreferences.getText(qfCrashDumper::kKeyDirectory, ""));
  // With no directory preference, dumps go to itsDataPath; with "dumps" and data path "/var/x",
  // they go to "/var/x/dumps"; an absolute path is used as given. While itsDataPath is still
  // empty, a relative directory stays relative.
  if (directory.empty())
    directory = itsDataPath;
  else if (directory.is_relative() && !itsDataPath.empty())
    directory = std::filesystem::path(itsDataPath) / directory;
  settings.directory = directory.string();
  return settings;
}

bool qfServer::plaintextServersAllowed() {
  return itsPreferences.getBool(kAllowPlaintextServer, false);
}

ConnectInfo qfServer::connectInfo() {
  ConnectInfo info;
  info.protocolVersion = 4160;
  std::string fingerprint;
  // Only whether FingerPrint is present is reported; its value is not used.
  info.hasFingerprint = itsPreferences.findText("FingerPrint", fingerprint);
  info.peerType = 8;
  info.osVersion = qfPlatformText();
  info.peerMode = 2;
  info.productVersion = versionNumber();
  info.optionFlag = itsPreferences.getBool("Updatable", true);
  // strtoul gives 0 when the build number text does not start with digits.
  info.buildNumber = static_cast<uint32_t>(std::strtoul(qf::build::kBuildNumber, nullptr, 10));
  info.instanceId = itsPreferences.getText("GUID", "");
  info.peerFlag = false;
  return info;
}

qfServer::~qfServer() {
  // Worker threads are stopped before the lists are cleared, and clearing the lists destroys the
  // handlers they own.
  stopWorkerThreads();
  qfStMutex guard(itsLock);
  itsHandlers.clear();
  itsRefusals.clear();
}

bool qfServer::parseOptions(qfOptionList& ioOptions) {
  // Each recognized option is consumed and the whole list is then handed on to qfNTService. A
  // missing or rejected value returns false at once, without handing on. Error messages name the
  // options in lower case ("a", "d", "p").
  for (size_t i = 0; i < ioOptions.size(); ++i) {
    switch (ioOptions.optionLetter(i)) {
    case '4':
      ioOptions[i].consumed = true;
      itsAddressFamily = qfIPEndpoint::kFamilyIPv4;
      break;
    case '6':
      ioOptions[i].consumed = true;
      itsAddressFamily = qfIPEndpoint::kFamilyIPv6;
      break;
    case 'A': {
      const std::optional<std::string> value = ioOptions.takeValue(i, 2);
      if (!value) {
        logOptionError(kRequiresArgument, "a");
        return false;
      }
      qfIPv6 address;
      if (!address.parse(*value)) {
        logOptionError(kIncorrectArgument, "a");
        return false;
      }
      itsListenAddress = address;
      break;
    }
    case 'D': {
      // "-dl5" belongs to the log options; "-dl" alone is -d with the directory "l".
      const std::string& text = ioOptions[i].text;
      // Only a four-character entry with l or L third, such as "-dl5" or "-DL3", is left for the
      // log options.
      if (text.size() == 4 && (text[2] == 'l' || text[2] == 'L'))
        break;
      const std::optional<std::string> value = ioOptions.takeValue(i, 2);
      if (!value) {
        logOptionError(kRequiresArgument, "d");
        return false;
      }
      itsDataPath = *value;
      break;
    }
    case 'P': {
      const std::optional<std::string> value = ioOptions.takeValue(i, 2);
      if (!value) {
        logOptionError(kRequiresArgument, "p");
        return false;
      }
      const std::optional<uint16_t> port = parsePort(*value);
      if (!port) {
        logOptionError(kIncorrectArgument, "p");
        return false;
      }
      itsPort = *port;
      break;
    }
    default:
      break;
    }
  }
  return qfNTService::parseOptions(ioOptions);
}

bool qfServer::parseServiceOptions(qfOptionList& ioOptions) {
  // The service actions run before any data directory is set up: read the default one's
  // preferences file only when it is there, and create nothing.
  const std::string appData = qfCommonAppDataFolder();
  // The file looked for is <app data>/<maker folder>/<short name>/<preferences file>, the same
  // path setUpDataDirectory builds when no -d was given. Only the ServiceManager key is read from
  // it, and an error while checking counts as absent.
  if (!appData.empty()) {
    std::filesystem::path file = std::filesystem::path(appData) / kMakerFolder;
    if (!shortName().empty())
      file /= shortName();
    file /= kPreferencesFileName;
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
      qfPreferences preferences(file.string());
      std::string kind;
      if (preferences.findText("ServiceManager", kind))
        qfServiceManager::setPreferredKind(kind);
    }
  }
  return qfNTService::parseServiceOptions(ioOptions);
}

void qfServer::setUpDataDirectory() {
  // Without -d, each level of <app data>/<maker folder>/<short name> is created; a missing or
  // uncreatable application data folder throws a system error. A -d path is used as given and is
  // not created, yet the preference file is always placed in the data path.
  if (itsDataPath.empty()) {
    std::string path = qfCommonAppDataFolder();
    std::error_code error;
    if (!path.empty())
      std::filesystem::create_directories(path, error);
    if (path.empty() || !std::filesystem::is_directory(path, error))
      throw qfException(qfErr_system, kTextSystemError, 'e', kTextNoAppData);
    path = (std::filesystem::path(path) / kMakerFolder).string();
    ensureDirectory(path);
    if (!shortName().empty()) {
      path = (std::filesystem::path(path) / shortName()).string();
      ensureDirectory(path);
    }
    itsDataPath = path;
  }
  itsPreferences.setPath((std::filesystem::path(itsDataPath) / kPreferencesFileName).string());
}

void qfServer::prepare() {
  // The data directory comes first because every later step reads the preference file there. The
  // current log settings are noted so that applyLogPreferences changes only what the file sets
  // differently. The dumper is configured only after the preference path is set, since
  // dumpSettings reads it.
  setUpDataDirectory();
  qfInfoLog& log = qfInfoLog::get();
  itsLogLevel = log.level();
  itsLogDestination = log.destination();
  itsLogFileName = log.fileName();
  applyLogPreferences();

  log.logFormat(5, "Starting %s, version %s", name(), versionText());
  log.logFormat(5, "Build date: %s", qf::build::kBuildDate);
  log.logFormat(5, "Platform: %s", qfPlatformText());
  log.logFormat(5, "Data path: \"%s\"", itsDataPath);
  log.logFormat(5, "Preference file: \"%s\"", itsPreferences.path());
  if (!log.isFiltered(5))
    logPreferenceContent();
  applyPreferenceArguments();
  if (qfDumper* dumper = qfDumper::current())
    dumper->configure();

  auto checker = std::make_unique<qfTimerThread>("LogCheckerThread", kLogCheckInterval, [] {
    // The server is found through qfProcess::current rather than a captured this; if the current
    // process is not a qfServer, only noteLogSettings runs.
    if (auto* server = dynamic_cast<qfServer*>(qfProcess::current()))
      server->applyLogPreferences();
    // A crash logs with the settings (and the local time offset) noted last.
    qfCrashDumper::noteLogSettings();
  });
  startWorkerThread(std::move(checker), "LogCheckerThread");
}

void qfServer::logPreferenceContent() {
  // Runs only when level 5 passes the filter, so the file is not read for nothing. Secret values
  // are masked with asterisks in the copy read here, and the file itself is left as it is.
  qfInfoLog& log = qfInfoLog::get();
  std::error_code error;
  if (!std::filesystem::exists(itsPreferences.path(), error)) {
    log.logFormat(5, "%s", "Preference file does not exist");
    return;
  }
  qfPreferenceStore entries;
  if (!itsPreferences.allEntries(entries)) {
    log.logFormat(5, "%s", "Preference file unable to read content");
    return;
  }
  for (const std::string& key : entries.keys())
    if (isSecretKey(key))
      entries.set(key, "*****");
  std::ostringstream text;
  entries.write(text);
  log.logFormat(5, "Preference file content: \n%s", text.str());
}

void qfServer::applyPreferenceArguments() {
  std::string arguments;
  if (!itsPreferences.findText("Arguments", arguments))
    return;
  qfOptionList options;
  // Arguments are split on whitespace and parsed by the most-derived parseOptions, as a command
  // line would be. The result is not checked: a rejected value is logged by the parser, and every
  // entry left unconsumed is logged as unknown.
  std::istringstream words(arguments);
  for (std::string word; words >> word;)
    options.add(word);
  parseOptions(options);
  for (size_t i = 0; i < options.size(); ++i)
    if (!options[i].consumed)
      qfInfoLog::get().log(0, qfMessage(kTextUnknownArgument, 'a', options[i].text));
}

void qfServer::applyLogPreferences() {
  // The timer thread and the accept loop both call this; nothing changes when refresh returns
  // false.
  std::lock_guard<std::mutex> guard(itsLogPreferencesLock);
  if (!itsPreferences.refresh())
    return;
  qfInfoLog& log = qfInfoLog::get();
  // An absent key reads as this value, outside the accepted ranges 0..7 and 0..3, so a missing key
  // leaves the setting alone. A value is applied only when it differs from the one noted: LogLevel
  // 9 is ignored, while 4 with 5 noted sets 4. File names compare without case, so a change in
  // case alone is not applied.
  constexpr uint32_t kAbsent = 0xFFFFFFFF;
  const uint32_t level = itsPreferences.getInteger("LogLevel", kAbsent);
  if (level <= 7 && level != itsLogLevel) {
    itsLogLevel = static_cast<uint8_t>(level);
    log.setLevel(itsLogLevel);
  }
  std::string fileName;
  if (itsPreferences.findText("LogFileName", fileName) &&
      !qfEqualsNoCase(fileName, itsLogFileName)) {
    itsLogFileName = fileName;
    log.setFileName(fileName);
  }
  const uint32_t destination = itsPreferences.getInteger("LogDestination", kAbsent);
  if (destination <= 3 && static_cast<int32_t>(destination) != itsLogDestination) {
    itsLogDestination = static_cast<int32_t>(destination);
    log.setDestination(itsLogDestination);
  }
}

void qfServer::startWorkerThread(std::unique_ptr<qfThread> inThread, const char* inName) {
  qfThread* thread = inThread.get();
  {
    qfStMutex guard(itsLock);
    for (const auto& existing : itsWorkerThreads)
      qfAssert(existing.get() != thread);
    itsWorkerThreads.push_back(std::move(inThread));
  }
  // A null name is logged under a placeholder.
  const char* name = inName != nullptr ? inName : "unamed thread";
  thread->setName(name);
  qfInfoLog::get().logFormat(5, "Starting %s", name);
  thread->start();
  qfInfoLog::get().logFormat(5, "%s started", name);
}

void qfServer::stopWorkerThreads() {
  std::list<std::unique_ptr<qfThread>> threads;
  {
    qfStMutex guard(itsLock);
    // The list is taken out under the lock so that threads can be stopped without holding it. They
    // stop newest first, and the final assert expects that nothing was added meanwhile.
    threads.swap(itsWorkerThreads);
  }
  while (!threads.empty()) {
    std::unique_ptr<qfThread>& last = threads.back();
    if (last->state() != qfThread::state_stopped)
      last->stop();
    threads.pop_back();
  }
  qfStMutex guard(itsLock);
  qfAssert(itsWorkerThreads.empty());
}

void qfServer::addHandler(std::unique_ptr<qfThread> inHandler) {
  qfStMutex guard(itsLock);
  itsHandlers.push_back(std::move(inHandler));
}

uint32_t qfServer::handlerCount() const {
  qfStMutex guard(itsLock);
  return static_cast<uint32_t>(itsHandlers.size());
}

uint32_t qfServer::refusalCount() const {
  qfStMutex guard(itsLock);
  return static_cast<uint32_t>(itsRefusals.size());
}

void qfServer::pruneHandlers() {
  std::list<std::unique_ptr<qfThread>> ended;
  {
    qfStMutex guard(itsLock);
    for (auto* list : {&itsHandlers, &itsRefusals}) {
      for (auto it = list->begin(); it != list->end();) {
        // The next iterator is taken before splice, because splice moves the node into ended and
        // the old iterator then points into that list.
        auto next = std::next(it);
        if ((*it)->state() == qfThread::state_stopped)
          ended.splice(ended.end(), *list, it);
        it = next;
      }
    }
  }
  // Destroyed outside the lock: a handler's clean-up may take a moment.
}

void qfServer::addResponseFactory(uint16_t inType, qfNetObjectHandler::ResponseFactory inFactory) {
  qfStMutex guard(itsLock);
  itsResponseFactory[inType] = std::move(inFactory);
}

void qfServer::serve() {
  qfInfoLog& log = qfInfoLog::get();
  log.logFormat(4, "Starting listening on port [%u].", itsPort);
  // The listener is given the main thread's event so that an accept can end on a stop request.
  // Exceptions thrown here leave serve for the main sequence to handle.
  itsListener = std::make_unique<qfSecureTCPEndpoint>(&mainThreadEvent(), qfNetEndpoint::kNoTimeout,
                                                      itsCompression);
  itsListener->setAddressFamily(itsAddressFamily);
  const uint16_t listened = itsListener->startListen(itsPort, itsListenAddress);
  if (listened == qfErr_cryptStart)
    throw qfException(qfErr_cryptStart, kTextCryptStart);
  if (listened != 0)
    throw qfException(qfErr_protocol, kTextCreateEndpoint);

  log.logFormat(1, "Listening started on port [%u].", itsPort);
  itsListening = true;
  if (itsAddressFamily == qfIPEndpoint::kFamilyIPv4)
    log.logFormat(5, "%s", "Endpoint is listening to IPv4 only.");
  else if (itsAddressFamily == qfIPEndpoint::kFamilyIPv6)
    log.logFormat(5, "%s", "Endpoint is listening to IPv6 only.");
  else
    log.logFormat(5, "%s",
                  "Endpoint is not listening to any specific IP stack, presumably listening to "
                  "both IPv4 and IPv6");

  uint32_t backOff = 0;       // current pause after a failure, in milliseconds
  bool failureLogged = false; // one line per run of failures, not one per turn
  while (!isStopRequested()) {
    // The handshake runs on the connection's own thread, so a silent client cannot hold up
    // this loop.
    itsListener->clearLastError();
    std::unique_ptr<qfSecureTCPEndpoint> connection = itsListener->acceptConnection();
    // A stop during accept breaks before a returned connection is handed on; the connection is
    // then destroyed with its unique_ptr.
    if (isStopRequested())
      break;
    const bool accepted = connection != nullptr;
    bool failed = !accepted;
    if (accepted) {
      try {
        takeConnection(std::move(connection));
      } catch (...) {
        // The connection (closed on the way out) costs nothing; the loop goes on.
        if (!failureLogged)
          log.logFormat(0, "Unable to serve a connection: %s", currentExceptionText());
        failed = true;
      }
    } else if (!failureLogged) {
      log.logFormat(1, "%s",
                    "Unexpected error while accepting endpoint. Unable to establish a "
                    "connection.");
    }
    if (!failed) {
      backOff = 0;
      failureLogged = false;
      continue;
    }
    failureLogged = true;
    // Out of descriptors or memory the pending connection stays in the queue and the next
    // accept fails at once: pause, longer each time, and let ended handlers go meanwhile.
    const int error = itsListener->lastError();
    const bool exhausted =
        accepted || error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (exhausted) {
      // Pauses of 10, 20, 40 ms and so on, capped at kMaxAcceptBackOff, are reset to 0 by the
      // first success.
      backOff = backOff == 0 ? 10 : std::min(backOff * 2, kMaxAcceptBackOff);
      waitOrStop(backOff, &mainThreadEvent());
      pruneHandlers();
    }
  }
}

void qfServer::takeConnection(std::unique_ptr<qfSecureTCPEndpoint> inConnection) {
  qfInfoLog& log = qfInfoLog::get();
  // Ended handlers are pruned before counting, so that only live ones count against the limit.
  applyLogPreferences();
  pruneHandlers();
  const std::string peer = inConnection->peerAddress().toText();
  log.logFormat(4, "Connection request from [%s]. Currently %u connection(s) open.", peer,
                handlerCount());

  const uint32_t limit =
      itsPreferences.getInteger("MaxCurrentConnections", itsMaxConnections, 1, 0xFFFFFFFF);
  if (handlerCount() >= limit) {
    log.logFormat(0, "Connection request from [%s] rejected.", peer);
    // Past kMaxRefusals refusing handlers, the connection is dropped when this function returns.
    // Otherwise a refusing handler with a short handshake timeout answers with
    // qfErr_tooManyConnections.
    if (refusalCount() >= kMaxRefusals)
      return; // closed at once
    inConnection->setHandshakeTimeout(kRefusalHandshakeTimeout);
    auto refusal = std::make_unique<qfNetObjectHandler>(std::move(inConnection), itsCompression);
    refusal->setServerHandshakePending();
    refusal->setRefusal(qfErr_tooManyConnections);
    refusal->start(); // listed only once running, so a failed start leaves nothing behind
    qfStMutex guard(itsLock);
    itsRefusals.push_back(std::move(refusal));
    return;
  }
  auto handler = std::make_unique<qfNetObjectHandler>(std::move(inConnection), itsCompression);
  handler->setServerHandshakePending();
  log.logFormat(4, "Starting net handler for [%s].", peer);
  {
    qfStMutex guard(itsLock);
    // Factories are copied under the lock, since addResponseFactory may change the map meanwhile.
    // configureHandler is then called on each handler before it starts.
    for (const auto& [type, factory] : itsResponseFactory)
      handler->addResponseFactory(type, factory);
  }
  configureHandler(*handler);
  handler->start(); // listed only once running, so a failed start leaves nothing behind
  addHandler(std::move(handler));
}

void qfServer::shutDown() {
  // The worker threads, including the log checker, stop first. The handlers and refusals are moved
  // out under the lock, each is asked to stop, and they are destroyed outside the lock before the
  // listener is released. Resetting itsListening keeps a second call from logging the stop again.
  stopWorkerThreads();
  if (itsListening)
    qfInfoLog::get().logFormat(1, "Listening stopped on port [%u].", itsPort);
  std::list<std::unique_ptr<qfThread>> handlers;
  {
    qfStMutex guard(itsLock);
    handlers.swap(itsHandlers);
    handlers.splice(handlers.end(), itsRefusals);
  }
  for (const auto& handler : handlers)
    handler->requestStop();
  handlers.clear();
  itsListener.reset();
  itsListening = false;
}
