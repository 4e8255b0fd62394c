/*
 * Implements the simulated central server: the constructor registers one response factory per
 * net-object type, and each response reads its whole payload, calls beforeCommand to count the
 * command and apply the fault switches, then hands the work to login, the dispatcher or the WSDL
 * generator and writes the reply. prepare must run before any command, since it creates the store
 * and the dispatcher that the responses reach through dispatcher(). The connection map, the
 * one-time sign-in tokens and the pushed messages are shared across handler threads and guarded by
 * itsConnectionLock. lookUpExternalUser issues tokens that a later Login consumes.
 */
#include "qfcentral/qfcServer.h"

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/platform/qfPlatform.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"
#include "qfcentral/qfcDemoData.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcObjectTypes.h"
#include "qfcentral/qfcPassword.h"
#include "qfcentral/qfcWSDLGenerator.h"

namespace {

// Reads the XML token stream of a request into a document.
void readRequest(qfNetReader& ioReader, pugi::xml_document& outDocument) {
  qfXMLUtil::readXMLTokenStream(ioReader, outDocument);
}

// Writes the children of the given node, not the node itself, so a document's top-level elements
// go out; endDocument then closes the token stream.
void writeReply(qfNetWriter& ioWriter, pugi::xml_node inDocument) {
  qfXMLNetWriter writer(ioWriter);
  qfXMLUtil::writeXMLChildren(inDocument, writer);
  writer.endDocument();
}

// Sets the response's error from an exception being handled and returns its value.
int32_t failWith(qfNetObject& ioObject, const qfException& inError) {
  // The returned value becomes the response's readPayload result, so every failure path reports
  // the exception's own error value.
  ioObject.setErrorMessage(inError.errorMessage());
  return inError.errorMessage().errorValue();
}

// Login reads its fields in wire order: name, password, client kind (ignored), keep-alive,
// timeout, Windows flag, client-reported address.
class qfcNResLogin : public qfNetResponse {
public:
  explicit qfcNResLogin(qfcServer& ioServer) : itsServer(ioServer) {}
  uint16_t getType() const override { return qfNOT_Login; }
  const char* getTypeName() const override { return "qfNOT_Login"; }
  const char* getName() const override { return "Login"; }
  bool needsAuthority() const override { return false; }
  // Anyone may send a Login before logging in, so it is held to the small limit.
  uint32_t maxReceiveSize() const override { return kSmallRequestSize; }
  int32_t readPayload(qfNetReader& ioReader) override {
    const std::string name = ioReader.getConstString();
    const std::string password = ioReader.getConstString();
    ioReader.getUInt32(); // the client kind
    const uint32_t keepAlive = ioReader.getUInt32();
    const uint32_t timeout = ioReader.getUInt32();
    const bool windowsAccount = ioReader.getBool();
    const std::string address = ioReader.getConstString();
    try {
      // login throws on every refusal; the catch logs it at level 2 and answers with the
      // exception's error.
      itsServer.login(*getNetObjectHandler(), name, password, windowsAccount, keepAlive, timeout);
    } catch (const qfException& e) {
      // The client-sent address is logged when present; an empty one falls back to the
      // connection's peer text.
      qfInfoLog::get().logFormat(2, "Login of \"%s\" from %s refused: %s", name,
                                 address.empty() ? getNetObjectHandler()->peerText() : address,
                                 e.errorMessage().getText());
      return failWith(*this, e);
    }
    return 0;
  }

private:
  qfcServer& itsServer;
};

// XMLCommand (with a session) and XMLCommandWithoutSession.
class qfcNResXMLCommand : public qfNetResponse {
public:
  qfcNResXMLCommand(qfcServer& ioServer, bool inWithoutSession)
      : itsServer(ioServer), itsWithoutSession(inWithoutSession) {}
  uint16_t getType() const override {
    return itsWithoutSession ? qfNOT_XMLCommandWithoutSession : qfNOT_XMLCommand;
  }
  const char* getTypeName() const override {
    return itsWithoutSession ? "qfNOT_XMLCommandWithoutSession" : "qfNOT_XMLCommand";
  }
  const char* getName() const override {
    return itsWithoutSession ? "XMLCommandWithoutSession" : "XMLCommand";
  }
  // Only the session-less variant may be used before logging in.
  bool needsAuthority() const override { return !itsWithoutSession; }
  // The payload is read in full (document, then API version) before beforeCommand, which may stop
  // the connection and leave the command unanswered.
  int32_t readPayload(qfNetReader& ioReader) override {
    pugi::xml_document request;
    readRequest(ioReader, request);
    ioReader.getUInt16(); // the API version: replies are the same for every version
    qfNetObjectHandler& handler = *getNetObjectHandler();
    uint32_t failure = 0;
    // A false result means the connection is being dropped: no reply and no error are written.
    if (!itsServer.beforeCommand(handler, &failure))
      return 0;
    pugi::xml_document reply;
    try {
      // A non-zero FailCommandsWith value turns every command into that error before the
      // dispatcher runs, through the same catch as real failures.
      if (failure != 0)
        throw qfException(static_cast<int>(failure), "The command failed (FailCommandsWith).");
      const std::optional<qfcSession> session =
          itsWithoutSession ? std::nullopt : itsServer.session(handler);
      itsServer.dispatcher().execute(request, session ? &*session : nullptr, reply);
    } catch (const qfException& e) {
      return failWith(*this, e);
    }
    // The reply is written only on success; on an exception only the error message is set.
    writeReply(writer(), reply);
    return 0;
  }

private:
  qfcServer& itsServer;
  bool itsWithoutSession;
};

// GetWSDL and GetWSDLDoc: a set of namespace names in, a document out.
class qfcNResWSDLDocument : public qfNetResponse {
public:
  qfcNResWSDLDocument(qfcServer& ioServer, bool inDescription)
      : itsServer(ioServer), itsDescription(inDescription) {}
  uint16_t getType() const override { return itsDescription ? qfNOT_GetWSDLDoc : qfNOT_GetWSDL; }
  const char* getTypeName() const override {
    return itsDescription ? "qfNOT_GetWSDLDoc" : "qfNOT_GetWSDL";
  }
  const char* getName() const override { return itsDescription ? "GetWSDLDoc" : "GetWSDL"; }
  bool needsAuthority() const override { return false; }
  // The name list is a count followed by that many strings.
  int32_t readPayload(qfNetReader& ioReader) override {
    const uint32_t count = ioReader.getUInt32();
    // A set: duplicate names collapse and the names are handed on in sorted order.
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
      names.insert(ioReader.getConstString());
    if (!itsServer.beforeCommand(*getNetObjectHandler()))
      return 0;
    pugi::xml_document document;
    try {
      // GetWSDLDoc builds the description document, GetWSDL the WSDL itself.
      if (itsDescription)
        qfcWSDLGenerator::buildDescription(document, names);
      else
        qfcWSDLGenerator::buildWSDL(document, names);
    } catch (const qfException& e) {
      return failWith(*this, e);
    }
    writeReply(writer(), document);
    return 0;
  }

private:
  qfcServer& itsServer;
  bool itsDescription;
};

class qfcNResWSDLInstance : public qfNetResponse {
public:
  explicit qfcNResWSDLInstance(qfcServer& ioServer) : itsServer(ioServer) {}
  uint16_t getType() const override { return qfNOT_GetWSDLInstance; }
  const char* getTypeName() const override { return "qfNOT_GetWSDLInstance"; }
  const char* getName() const override { return "GetWSDLInstance"; }
  bool needsAuthority() const override { return false; }
  // beforeCommand runs before the selector check, so even a rejected selector counts as a command
  // and waits out the reply delay.
  int32_t readPayload(qfNetReader& ioReader) override {
    const uint8_t selector = ioReader.getUInt8();
    if (!itsServer.beforeCommand(*getNetObjectHandler()))
      return 0;
    // Only selector 1 is accepted; any other value fails with invalid argument, naming the value
    // and "selector".
    if (selector != 1)
      return failWith(*this, qfException(qfcErr_invalidArgument, kTextInvalidValue, 'v',
                                         static_cast<int>(selector), 'a', "selector"));
    // The model goes straight to the writer, without an intermediate document.
    qfcWSDLGenerator::writeModel(writer());
    // Operators (and tests) see how often gateways fetch the whole description.
    qfInfoLog::get().logFormat(4, "Command description sent to %s.",
                               getNetObjectHandler()->peerText());
    return 0;
  }

private:
  qfcServer& itsServer;
};

class qfcNResMFAUserLookup : public qfNetResponse {
public:
  explicit qfcNResMFAUserLookup(qfcServer& ioServer) : itsServer(ioServer) {}
  uint16_t getType() const override { return qfNOT_MFAUserLookup; }
  const char* getTypeName() const override { return "qfNOT_MFAUserLookup"; }
  const char* getName() const override { return "MFAUserLookup"; }
  bool needsAuthority() const override { return false; }
  // The fields after the joined arguments are read but unused, so the reads still follow the
  // payload layout.
  int32_t readPayload(qfNetReader& ioReader) override {
    const std::string provider = ioReader.getConstString();
    const std::string joined = ioReader.getConstString();
    ioReader.getConstString(); // the body: this server's providers answer in the query
    ioReader.getUInt32();
    ioReader.getUInt32();
    ioReader.getUInt32();
    ioReader.getConstString();
    // "key=value&key=value&".
    std::map<std::string, std::string> arguments;
    std::istringstream pairs(joined);
    // Example: "a=1&b&=x&" yields a="1", b="" and ""="x"; the trailing '&' adds no pair, an empty
    // pair from "&&" is skipped, and a repeated key keeps its last value.
    for (std::string pair; std::getline(pairs, pair, '&');) {
      const size_t equals = pair.find('=');
      if (!pair.empty())
        arguments[pair.substr(0, equals)] =
            equals == std::string::npos ? std::string() : pair.substr(equals + 1);
    }
    qfcServer::Lookup lookup;
    try {
      lookup = itsServer.lookUpExternalUser(provider, arguments);
    } catch (const qfException& e) {
      return failWith(*this, e);
    }
    // Reply order: user name (empty when not found), one-time password (empty unless found), found
    // flag, redirect.
    writer().putString(lookup.found ? lookup.userName : std::string());
    writer().putString(lookup.password);
    writer().putBool(lookup.found);
    writer().putString(lookup.redirect);
    return 0;
  }

private:
  qfcServer& itsServer;
};

// GetReportFile and GetLogFile: a command element in, headers and content out.
class qfcNResGetContent : public qfNetResponse {
public:
  qfcNResGetContent(qfcServer& ioServer, uint16_t inType) : itsServer(ioServer), itsType(inType) {}
  uint16_t getType() const override { return itsType; }
  const char* getTypeName() const override {
    return itsType == halNOT_GetReportFile ? "halNOT_GetReportFile" : "halNOT_GetLogFile";
  }
  const char* getName() const override {
    return itsType == halNOT_GetReportFile ? "GetReportFile" : "GetLogFile";
  }
  // The request must hold, as its first element, GetReportFile for a report or DownloadLogFile for
  // a log, compared ignoring case.
  int32_t readPayload(qfNetReader& ioReader) override {
    pugi::xml_document request;
    readRequest(ioReader, request);
    qfNetObjectHandler& handler = *getNetObjectHandler();
    if (!itsServer.beforeCommand(handler))
      return 0;
    qfcDispatcher::Headers headers;
    std::string content;
    try {
      pugi::xml_node command = request.first_child();
      // Skips non-element nodes such as a declaration or a comment before the command element.
      while (command && command.type() != pugi::node_element)
        command = command.next_sibling();
      const char* expected = itsType == halNOT_GetReportFile ? "GetReportFile" : "DownloadLogFile";
      if (!command || !qfEqualsNoCase(command.name(), expected))
        throw qfException(qfcErr_invalidArgument, "A $t request must hold the command $c.", 't',
                          getName(), 'c', expected);
      const std::optional<qfcSession> session = itsServer.session(handler);
      // Unlike XMLCommand, content commands always get a session value: a default-constructed one
      // when the connection has not logged in.
      itsServer.dispatcher().executeContent(request, session ? *session : qfcSession{}, headers,
                                            content);
    } catch (const qfException& e) {
      return failWith(*this, e);
    }
    // Example: position 3 with content "abcdef" gives "ab\0def"; the size is unchanged, and a
    // position past the end leaves the content as it is.
    if (const uint32_t position = itsServer.nulInContent();
        position != 0 && position <= content.size())
      content[position - 1] = '\0';
    // Reply layout: header count, then each key and value, then the content as one string.
    writer().putUInt32(static_cast<uint32_t>(headers.size()));
    for (const auto& [key, value] : headers) {
      writer().putString(key);
      writer().putString(value);
    }
    writer().putString(content);
    return 0;
  }

private:
  qfcServer& itsServer;
  uint16_t itsType;
};

// A message pushed to a client: one string; the client answers with an empty reply.
class qfcNReqMessage : public qfNetRequest {
public:
  // The text is the whole payload, written when the request is built.
  explicit qfcNReqMessage(const std::string& inText) { writer().putString(inText); }
  uint16_t getType() const override { return ahaNOT_Message; }
  const char* getTypeName() const override { return "ahaNOT_Message"; }
  const char* getName() const override { return "Message"; }
};

} // namespace

// Each factory builds a new response bound to this server; the XMLCommand and WSDL pairs share one
// class chosen by a flag, and the content factories pass their own type.
qfcServer::qfcServer()
    : qfServer("Quillfen Central", "Quillfen Central Server", "Central",
               "The simulated central server: DNS, DHCP and IP address data for the web service "
               "and the update agent.",
               kDefaultPort, kDefaultConnectionLimit) {
  addResponseFactory(qfNOT_Login, [this] { return std::make_shared<qfcNResLogin>(*this); });
  addResponseFactory(qfNOT_XMLCommand,
                     [this] { return std::make_shared<qfcNResXMLCommand>(*this, false); });
  addResponseFactory(qfNOT_XMLCommandWithoutSession,
                     [this] { return std::make_shared<qfcNResXMLCommand>(*this, true); });
  addResponseFactory(qfNOT_GetWSDL,
                     [this] { return std::make_shared<qfcNResWSDLDocument>(*this, false); });
  addResponseFactory(qfNOT_GetWSDLDoc,
                     [this] { return std::make_shared<qfcNResWSDLDocument>(*this, true); });
  addResponseFactory(qfNOT_GetWSDLInstance,
                     [this] { return std::make_shared<qfcNResWSDLInstance>(*this); });
  addResponseFactory(qfNOT_MFAUserLookup,
                     [this] { return std::make_shared<qfcNResMFAUserLookup>(*this); });
  addResponseFactory(halNOT_GetReportFile, [this] {
    return std::make_shared<qfcNResGetContent>(*this, halNOT_GetReportFile);
  });
  addResponseFactory(halNOT_GetLogFile, [this] {
    return std::make_shared<qfcNResGetContent>(*this, halNOT_GetLogFile);
  });
}

// Worker threads are stopped first, while the members that responses reach through the server
// still exist.
qfcServer::~qfcServer() {
  stopWorkerThreads();
}

// Recognised double-dash options are handled here; anything else is left for
// qfServer::parseOptions, and any error ends parsing with false.
bool qfcServer::parseOptions(qfOptionList& ioOptions) {
  for (size_t i = 0; i < ioOptions.size(); ++i) {
    auto value = [&](const char* inName) -> std::optional<std::string> {
      std::optional<std::string> text = ioOptions.takeValue(i, std::string_view(inName).size());
      // The error names the option without its first character.
      if (!text)
        logOptionError(kRequiresArgument, inName + 1);
      return text;
    };
    auto number = [&](const char* inName, uint32_t& outValue) {
      const std::optional<std::string> text = value(inName);
      if (!text)
        return false;
      char* end = nullptr;
      const unsigned long parsed = std::strtoul(text->c_str(), &end, 10);
      // Decimal only: "250ms" stops at 'm' and "0x10" at 'x', so both are rejected, as are an
      // empty text and values above 0xFFFFFFFF.
      if (text->empty() || *end != 0 || parsed > 0xFFFFFFFFul) {
        logOptionError(kIncorrectArgument, inName + 1);
        return false;
      }
      outValue = static_cast<uint32_t>(parsed);
      return true;
    };
    // Entries already consumed, by this loop or earlier, are skipped.
    if (ioOptions[i].consumed)
      continue;
    if (ioOptions.isWhole(i, "--database")) {
      const std::optional<std::string> text = value("--database");
      if (!text)
        return false;
      itsDatabase = *text;
    } else if (ioOptions.isWhole(i, "--admin-password")) {
      const std::optional<std::string> text = value("--admin-password");
      if (!text)
        return false;
      itsAdminPassword = *text;
    } else if (ioOptions.isWhole(i, "--instance-id")) {
      const std::optional<std::string> text = value("--instance-id");
      if (!text)
        return false;
      itsInstanceId = *text;
    } else if (ioOptions.isWhole(i, "--reply-delay")) {
      if (!number("--reply-delay", itsReplyDelay))
        return false;
    } else if (ioOptions.isWhole(i, "--drop-after")) {
      if (!number("--drop-after", itsDropAfter))
        return false;
    } else if (ioOptions.isWhole(i, "--fail-commands")) {
      if (!number("--fail-commands", itsFailCommands))
        return false;
    } else if (ioOptions.isWhole(i, "--nul-in-content")) {
      if (!number("--nul-in-content", itsNulInContent))
        return false;
    } else if (ioOptions.isWhole(i, "--empty")) {
      // Flag options mark their own entry consumed so the base parser does not see them.
      ioOptions[i].consumed = true;
      itsEmpty = true;
    } else if (ioOptions.isWhole(i, "--not-ready")) {
      ioOptions[i].consumed = true;
      itsNotReady = true;
    } else if (ioOptions.isWhole(i, "--refuse-connections")) {
      ioOptions[i].consumed = true;
      itsRefuse = true;
    }
  }
  return qfServer::parseOptions(ioOptions);
}

void qfcServer::printUsage() {
  // The central options are appended after the frame's own usage text.
  qfServer::printUsage();
  std::cout << "\nCentral server options:\n"
               "  --database <file>       the data store (default: central.sqlite in the data "
               "directory; :memory: keeps nothing)\n"
               "  --empty                 a new store holds only the administrator, no demo "
               "data\n"
               "  --admin-password <pw>   the administrator's password in a new store\n"
               "  --instance-id <id>      the instance id of the Connect reply\n"
               "  --not-ready             answer Connect as not ready\n"
               "  --reply-delay <ms>      wait before each reply\n"
               "  --drop-after <n>        close a connection at its n-th command\n"
               "  --refuse-connections    turn new connections away (1030)\n"
               "  --fail-commands <code>  answer every command with this error\n"
               "  --nul-in-content <n>    a NUL byte replaces the n-th byte of every file sent\n"
               "  --print-wsdl            print the WSDL document and exit\n"
               "  agent HOST:PORT ...     drive an update agent (see \"qfcentral agent help\")\n";
}

// The command-line values become the switch defaults before the switches start, so preference
// entries can override them later.
void qfcServer::prepare() {
  qfcFaultSwitches::Values defaults;
  defaults.instanceId = itsInstanceId;
  defaults.notReady = itsNotReady;
  defaults.replyDelay = itsReplyDelay;
  defaults.dropAfter = itsDropAfter;
  defaults.refuseConnections = itsRefuse;
  defaults.failCommands = itsFailCommands;
  defaults.nulInContent = itsNulInContent;
  itsSwitches.setDefaults(defaults);
  qfServer::prepare();
  itsSwitches.start();
  // An empty --database gives <data directory>/kFileName; any given text, ":memory:" included, is
  // used as the path as it stands.
  const std::string path = itsDatabase.empty()
                               ? (std::filesystem::path(dataPath()) / qfcStore::kFileName).string()
                               : itsDatabase;
  itsStore = std::make_unique<qfcStore>(path);
  // The store is created first because the dispatcher is built on it, with this server as its
  // context.
  itsDispatcher = std::make_unique<qfcDispatcher>(*itsStore, this);
  qfInfoLog::get().logFormat(3, "Data store: \"%s\"", path);
  // Only a store with no objects counts as new; an existing store is left as it is.
  if (itsStore->objectCount() == 0)
    loadInitialData();
}

// Builds an AddUser request as XML and runs it with the system session {0, "system"}; its reply is
// discarded.
void qfcServer::loadInitialData() {
  // The administrator first: every other object is made on its behalf.
  pugi::xml_document request;
  pugi::xml_node user = request.append_child("AddUser").append_child("user");
  user.append_child("name").text() = "admin";
  user.append_child("fullName").text() = "Administrator";
  user.append_child("authenticationType").text() = "Internal";
  user.append_child("password").text() = itsAdminPassword.c_str();
  pugi::xml_document reply;
  const qfcSession system{0, "system"};
  itsDispatcher->execute(request, &system, reply);
  if (itsEmpty) {
    qfInfoLog::get().logFormat(3, "%s", "New data store with the administrator only.");
    return;
  }
  // Unless --empty was given, the demo data is loaded through the same dispatcher, and the
  // returned command count is logged.
  const size_t count = qfcDemoData::load(*itsDispatcher, system);
  qfInfoLog::get().logFormat(3, "New data store: demo data loaded (%u commands).",
                             static_cast<unsigned>(count));
}

void qfcServer::shutDown() {
  qfServer::shutDown();
  {
    // Pending messages and connection records are cleared under the lock that handler threads also
    // take.
    std::lock_guard<std::mutex> guard(itsConnectionLock);
    itsMessages.clear();
    itsConnections.clear();
  }
  // The dispatcher is released before the store it was built on.
  itsDispatcher.reset();
  itsStore.reset();
}

ConnectInfo qfcServer::connectInfo() {
  ConnectInfo info = qfServer::connectInfo();
  info.protocolVersion = kProtocolVersion;
  info.hasFingerprint = false;
  info.peerType = 1;
  info.peerMode = 1;
  // notReady and instanceId come from the current switches, so a preference change shows in the
  // next Connect reply.
  const qfcFaultSwitches::Values switches = itsSwitches.current();
  info.notReady = switches.notReady;
  info.instanceId = switches.instanceId;
  info.peerFlag = false;
  return info;
}

void qfcServer::configureHandler(qfNetObjectHandler& ioHandler) {
  // When RefuseConnections is on, the handler is given a refusal with qfErr_tooManyConnections and
  // no connection record is kept.
  if (itsSwitches.current().refuseConnections) {
    qfInfoLog::get().logFormat(2, "Connection from [%s] refused (RefuseConnections).",
                               ioHandler.peerText());
    ioHandler.setRefusal(qfErr_tooManyConnections);
    return;
  }
  qfNetObjectHandler* handler = &ioHandler;
  {
    std::lock_guard<std::mutex> guard(itsConnectionLock);
    // Each connection starts with a fresh record keyed by its handler's address.
    itsConnections[handler] = Connection{};
  }
  // The close callback captures the pointer, not the reference, and removes the record under the
  // same lock.
  ioHandler.setOnClose([this, handler] {
    std::lock_guard<std::mutex> guard(itsConnectionLock);
    itsConnections.erase(handler);
  });
}

// An empty name is refused at once with the same error as bad credentials.
void qfcServer::login(qfNetObjectHandler& ioHandler, const std::string& inName,
                      const std::string& inPassword, bool inWindowsAccount, uint32_t inKeepAlive,
                      uint32_t inTimeout) {
  if (inName.empty())
    throw qfException(qfcErr_invalidCredentials, kTextInvalidCredentials);
  std::optional<qfcStore::Object> user;
  {
    auto guard = itsStore->lock();
    // An exact name match is tried first; only if none is found are all users scanned ignoring
    // case, and exactly one match is required. Example: users "Admin" and "ADMIN" with login
    // "admin" give two matches, so the login is refused.
    std::vector<int64_t> ids = itsStore->findByName(t_user, inName);
    if (ids.empty()) {
      for (const qfcStore::Object& candidate : itsStore->loadAll(t_user))
        if (qfEqualsNoCase(candidate.name, inName))
          ids.push_back(candidate.id);
    }
    if (ids.size() == 1)
      user = itsStore->load(ids[0]);
  }
  // The same refusal for an unknown user and a wrong password: nothing tells which.
  if (!user) {
    qfcPassword::verify(inPassword, qfcPassword::hash("timing")); // same work as a real check
    throw qfException(qfcErr_invalidCredentials, kTextInvalidCredentials);
  }
  auto field = [&](const char* inKey) {
    auto found = user->fields.find(inKey);
    return found == user->fields.end() ? std::string() : found->second;
  };
  // Only the exact text "false" disables an account; a missing field leaves it enabled.
  if (field("enabled") == "false")
    throw qfException(qfcErr_accountDisabled, kTextAccountDisabled, 'u', user->name);
  bool accepted = false;
  if (inWindowsAccount) {
    // The web service authenticated the Windows account and sends its SID.
    if (!qfEqualsNoCase(field("authenticationType"), "Windows"))
      throw qfException(qfcErr_accountRefused, kTextAccountRefused, 'u', user->name);
    const std::string sid = field("sid");
    accepted = sid.empty() || qfcPassword::equalTexts(sid, inPassword);
  } else {
    {
      std::lock_guard<std::mutex> guard(itsConnectionLock);
      const auto now = std::chrono::steady_clock::now();
      // Expired tokens are dropped while scanning; the scan stops at the first match, so expired
      // tokens after it wait for a later scan.
      for (auto it = itsTokens.begin(); it != itsTokens.end();) {
        if (it->expires < now) {
          it = itsTokens.erase(it);
        } else if (it->userId == user->id && qfcPassword::equalTexts(it->value, inPassword)) {
          itsTokens.erase(it); // one use only
          accepted = true;
          break;
        } else {
          ++it;
        }
      }
    }
    // With no matching token, the password is checked against the stored hash.
    if (!accepted)
      accepted = qfcPassword::verify(inPassword, field("passwordHash"));
  }
  if (!accepted)
    throw qfException(qfcErr_invalidCredentials, kTextInvalidCredentials);
  {
    std::lock_guard<std::mutex> guard(itsConnectionLock);
    // operator[] creates the record if the handler was never registered.
    Connection& connection = itsConnections[&ioHandler];
    connection.session = {user->id, user->name};
    connection.loggedIn = true;
  }
  // Keep-alive and timeout values below 1000 leave the handler's settings unchanged; 500, for
  // example, is ignored.
  if (inKeepAlive >= 1000)
    ioHandler.setKeepAliveInterval(inKeepAlive);
  if (inTimeout >= 1000)
    ioHandler.setDeadPeerLimit(inTimeout);
  ioHandler.setPeerLabel(user->name + " " + ioHandler.peerText());
  ioHandler.setLoggedIn(true);
  qfInfoLog::get().logFormat(3, "User \"%s\" logged in from %s.", user->name, ioHandler.peerText());
}

std::optional<qfcSession> qfcServer::session(const qfNetObjectHandler& inHandler) {
  // The session is copied out under the lock, and none is returned for an unknown or not-logged-in
  // connection.
  std::lock_guard<std::mutex> guard(itsConnectionLock);
  auto found = itsConnections.find(&inHandler);
  if (found == itsConnections.end() || !found->second.loggedIn)
    return std::nullopt;
  return found->second.session;
}

bool qfcServer::beforeCommand(qfNetObjectHandler& ioHandler, uint32_t* outCommandFailure) {
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> guard(itsConnectionLock);
    // Counting creates the connection's record if it is missing; the count includes this command.
    count = ++itsConnections[&ioHandler].commands;
  }
  // The switches are read once, so failure code, drop and delay come from the same reading.
  const qfcFaultSwitches::Values switches = itsSwitches.current();
  if (outCommandFailure != nullptr)
    *outCommandFailure = switches.failCommands;
  const uint32_t dropAfter = switches.dropAfter;
  // Example: with DropAfter 3 the first two commands are answered, and the third gives count 3 and
  // is dropped with a stop request.
  if (dropAfter != 0 && count >= dropAfter) {
    qfInfoLog::get().logFormat(2, "Dropping the connection of %s at its command %u.",
                               ioHandler.peerLabel(), count);
    ioHandler.requestStop();
    return false;
  }
  const uint32_t delay = switches.replyDelay;
  // The delay is slept in steps of at most 20 ms and ends early on a stop request; 50 ms sleeps
  // 20, 20 and 10.
  for (uint32_t waited = 0; waited < delay && !ioHandler.isStopRequested(); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(20, delay - waited)));
  return true;
}

uint32_t qfcServer::nulInContent() {
  return itsSwitches.current().nulInContent;
}

std::string qfcServer::logFilePath() {
  const qfInfoLog& log = qfInfoLog::get();
  // Empty unless the log is written to a file.
  return log.destination() == qfInfoLog::dest_file ? log.fileName() : std::string();
}

// "subject" wins over "code"; every owner whose identity item names this provider (ignoring case)
// is collected, and exactly one owner that is a user counts as found.
qfcServer::Lookup
qfcServer::lookUpExternalUser(const std::string& inProvider,
                              const std::map<std::string, std::string>& inArguments) {
  Lookup lookup;
  // An identity is kept with its user: the provider's subject, which the provider hands
  // back as "code" (or "subject").
  auto subject = inArguments.find("subject");
  if (subject == inArguments.end())
    subject = inArguments.find("code");
  std::vector<int64_t> owners;
  {
    auto guard = itsStore->lock();
    // An empty subject finds no owners, so it goes to the redirect.
    if (subject != inArguments.end() && !subject->second.empty()) {
      for (int64_t owner : itsStore->itemOwners("externalIdentity", subject->second)) {
        const std::optional<qfcStore::Item> item =
            itsStore->item(owner, "externalIdentity", subject->second);
        pugi::xml_document document;
        if (item && document.load_string(item->xml.c_str()) &&
            qfEqualsNoCase(qfXMLUtil::childText(document.first_child().child("provider"), ""),
                           inProvider))
          owners.push_back(owner);
      }
    }
    if (owners.size() == 1) {
      const std::optional<qfcStore::Object> user = itsStore->load(owners[0]);
      if (user && user->type == t_user) {
        lookup.found = true;
        lookup.userName = user->name;
      }
    }
    if (!lookup.found) {
      // Where the browser goes next: the provider's sign-in page when one is set.
      const std::optional<qfcStore::Item> page =
          itsStore->item(0, "systemSetting", "ExternalSignInRedirect:" + inProvider);
      pugi::xml_document document;
      if (page && document.load_string(page->xml.c_str()))
        lookup.redirect = qfXMLUtil::childText(document.first_child().child("value"), "");
      else
        lookup.redirect = "/?login_error=" + std::to_string(qfcErr_externalSignIn) +
                          "&error_msg=Unknown%20external%20account.";
      return lookup;
    }
    // The token is stored with its user and expiry; a Login by that user with this value within
    // kTokenLifetimeMs accepts it once.
    lookup.password = qfcPassword::randomHex(24);
    // itsConnectionLock is taken while the store lock is still held.
    std::lock_guard<std::mutex> guard2(itsConnectionLock);
    itsTokens.push_back(
        {owners[0], lookup.password,
         std::chrono::steady_clock::now() + std::chrono::milliseconds(kTokenLifetimeMs)});
  }
  return lookup;
}

void qfcServer::describe(pugi::xml_node ioInfo) {
  const ConnectInfo info = connectInfo();
  ioInfo.append_child("product").text() = name().c_str();
  ioInfo.append_child("version").text() = versionNumber().c_str();
  ioInfo.append_child("instanceId").text() = info.instanceId.c_str();
  ioInfo.append_child("protocolVersion").text() = info.protocolVersion;
  // Uptime counts whole seconds since itsStart, set when the server object was built.
  ioInfo.append_child("uptime").text() = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - itsStart)
          .count());
  // "objects" follows from the store (the dispatcher adds it).
  ioInfo.append_child("connections").text() = handlerCount();
  ioInfo.append_child("messagesSent").text() = itsMessagesSent.load();
  ioInfo.append_child("messagesAnswered").text() = itsMessagesAnswered.load();
  ioInfo.append_child("messagesFailed").text() = itsMessagesFailed.load();
}

uint32_t qfcServer::sendMessage(const std::string& inText) {
  std::vector<qfNetObjectHandler*> targets;
  // The lock is held for the whole send loop, so connections cannot be added or removed during it.
  std::lock_guard<std::mutex> guard(itsConnectionLock);
  // Requests already in a terminal state are pruned first; itsMessages holds each sent request
  // until a later call finds it terminal.
  std::erase_if(itsMessages, [](const std::shared_ptr<qfNetRequest>& inRequest) {
    return qfNetObject::isTerminal(inRequest->status());
  });
  uint32_t sent = 0;
  // Only logged-in connections get a message, each its own request whose callback counts it as
  // answered or failed.
  for (const auto& [handler, connection] : itsConnections) {
    if (!connection.loggedIn)
      continue;
    auto request = std::make_shared<qfcNReqMessage>(inText);
    request->setCompletionCallback([this](qfNetObject& inObject) {
      if (inObject.isSucceeded())
        ++itsMessagesAnswered;
      else
        ++itsMessagesFailed;
    });
    try {
      request->send(const_cast<qfNetObjectHandler*>(handler));
      itsMessages.push_back(request);
      ++itsMessagesSent;
      ++sent;
    } catch (const qfException&) {
      // The connection is closing; the callback counted the failure.
    }
  }
  // The count includes only requests whose send did not throw.
  return sent;
}
