// qfServer: the process frame of a network server. It owns the data directory and the
// preferences file, logs the start-up banner, applies the log settings of the preferences
// file (at start-up, every 30 seconds, and for every accepted connection), runs named worker
// threads, listens on one TCP port and serves the net-object protocol with one
// qfNetObjectHandler per connection, up to a connection limit; shutDown stops everything.
//
// A derived server adds its own response types with addResponseFactory (copied into every
// connection's handler), or replaces serve() with an accept loop of its own and reuses the
// rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lattix/core/qfMemMutex.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"
#include "lattix/process/qfNTService.h"
#include "lattix/util/qfIPv6.h"
#include "lattix/util/qfPreferences.h"

class qfServer : public qfNTService {
public:
  static constexpr const char kPreferencesFileName[] = "preferences.cfg";
  static constexpr const char kMakerFolder[] = "Quillfen";
  static constexpr uint32_t kLogCheckInterval = 30000;
  // Preference entries whose values are never logged.
  static constexpr const char kSecretKeys[] =
      "FingerPrint,Password,AzureClientSecret,DatabasePassword,RADIUSSharedSecret";
  // Connections over the limit are told so (error 1030) by a short-lived thread each, but
  // only this many at once; beyond that they are closed at once without an answer, so that
  // a flood of connections costs neither threads nor descriptors.
  static constexpr size_t kMaxRefusals = 4;
  // The handshake a refusal waits for before it can answer, in milliseconds.
  static constexpr int32_t kRefusalHandshakeTimeout = 5000;
  // Lets a client connection take a server that answers without encryption (default no).
  static constexpr const char kAllowPlaintextServer[] = "AllowPlaintextServer";
  // Longest pause of the accept loop when descriptors or memory run out.
  static constexpr uint32_t kMaxAcceptBackOff = 1000;

  qfServer(std::string inName, std::string inSecondName, std::string inShortName,
           std::string inDescription, uint16_t inPort, uint32_t inMaxConnections);
  ~qfServer() override;

  // -4, -6, -a, -d, -p, then the service level's options.
  bool parseOptions(qfOptionList& ioOptions) override;
  // Takes the "ServiceManager" preference of the default data directory into account, then
  // carries out the service options.
  bool parseServiceOptions(qfOptionList& ioOptions) override;
  // Data directory, preferences, banner, "Arguments", the log checker thread.
  void prepare() override;
  // The net-object accept loop; returns when a stop was requested.
  void serve() override;
  // Stops the worker threads, then every connection handler, and closes the listener.
  void shutDown() override;

  // Takes ownership of a thread, names it and starts it.
  void startWorkerThread(std::unique_ptr<qfThread> inThread, const char* inName);
  void stopWorkerThreads();
  void addHandler(std::unique_ptr<qfThread> inHandler);
  // The connections being served (refusals not counted).
  uint32_t handlerCount() const;
  // Connections being turned away with an answer at the moment.
  uint32_t refusalCount() const;
  // Destroys the handlers (and refusals) whose threads have ended.
  void pruneHandlers();
  // Re-reads the preferences file if it changed and applies LogLevel, LogFileName and
  // LogDestination where they differ from what was applied last.
  void applyLogPreferences();

  // What this server answers to Connect. The library's values: protocol version 4160, a
  // fingerprint when the preferences hold one, peer type 8, the platform text, peer mode 2,
  // the version number, "Updatable" (default true), the build number and the "GUID"
  // preference as instance id.
  virtual ConnectInfo connectInfo();

  // A response type every connection's handler can create.
  void addResponseFactory(uint16_t inType, qfNetObjectHandler::ResponseFactory inFactory);

  const std::string& dataPath() const { return itsDataPath; }
  qfPreferences& preferences() { return itsPreferences; }
  uint16_t port() const { return itsPort; }
  uint32_t maxConnections() const { return itsMaxConnections; }
  int32_t addressFamily() const { return itsAddressFamily; }
  const qfIPv6& listenAddress() const { return itsListenAddress; }
  bool isListening() const { return itsListening.load(); }
  bool compression() const { return itsCompression; }

protected:
  // From the preferences: "CrashDumpEnabled" (default true), "CrashDumpLevel" (default 0),
  // "CrashDumpDirectory" (default the data directory; a relative one is taken from there),
  // "AllowPlaintextServer" (default no).
  bool dumpsEnabled() override;
  qfDumpSettings dumpSettings() override;
  bool plaintextServersAllowed() override;

  // Called for every handler of an accepted connection before its thread starts.
  virtual void configureHandler(qfNetObjectHandler& /*ioHandler*/) {}
  // Sets the data directory before start-up (an empty one is found by setUpDataDirectory).
  void setDataPath(std::string inPath) { itsDataPath = std::move(inPath); }
  // Finds (and creates) the data directory and points the preferences at it.
  void setUpDataDirectory();
  // Logs the preferences file's content at level 5, secrets masked.
  void logPreferenceContent();
  // Parses the "Arguments" entry of the preferences file like a command line.
  void applyPreferenceArguments();
  // For a derived accept loop: whether shutDown reports the listener as stopped.
  void setListening(bool inListening) { itsListening = inListening; }
  // Serves or turns away one accepted connection. Throws when its handler cannot be set up.
  void takeConnection(std::unique_ptr<qfSecureTCPEndpoint> inConnection);

  std::unique_ptr<qfSecureTCPEndpoint> itsListener;

private:
  std::list<std::unique_ptr<qfThread>> itsWorkerThreads;
  uint8_t itsLogLevel = 3;
  int32_t itsLogDestination = 2;
  std::string itsLogFileName;
  std::atomic<bool> itsListening{false};
  bool itsCompression = true;
  uint32_t itsMaxConnections;
  uint16_t itsPort;
  int32_t itsAddressFamily = 0;
  qfIPv6 itsListenAddress;
  std::string itsDataPath;
  qfPreferences itsPreferences;
  std::list<std::unique_ptr<qfThread>> itsHandlers;
  std::list<std::unique_ptr<qfThread>> itsRefusals;
  // Serialises applyLogPreferences (the accept loop and the log checker call it).
  std::mutex itsLogPreferencesLock;
  std::map<uint16_t, qfNetObjectHandler::ResponseFactory> itsResponseFactory;
  mutable qfMemMutex itsLock{"qfServer"};
};
