// xmlSessionManager::doRequest: the one operation every command request of the gateway runs
// through, and the session resolution it performs for each request.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/threads/qfTimer.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/halRequests.h"
#include "qfws/xmlExternalSignIn.h"
#include "qfws/xmlRestRequest.h"
#include "qfws/xmlSessionManager.h"
#include "qfws/xmlSoap.h"
#include "qfws/xmlSwagger.h"

namespace {

// Request styles, chosen in doRequest and refuseText from two facts: whether a REST path is given,
// and whether the body's first non-blank character is '{' or the body is blank. The values also
// index kClientKindOfStyle, so their order matters.
enum Style : int { style_soap = 0, style_jsonrpc = 1, style_restJson = 2, style_restXml = 3 };

// A connection whose clientKind already equals this value keeps it; every other connection has its
// kind overwritten from kClientKindOfStyle.
constexpr int kClientWebApp = 3;
// Indexed by Style: soap gives 6, jsonrpc gives 5, and both REST styles give 4.
constexpr int kClientKindOfStyle[] = {6, 5, 4, 4};
// Inclusive range of error values, four in all, that fail() answers with 401 or 403 instead of
// 400.
constexpr int32_t kErrCredentialsFirst = 16394;
constexpr int32_t kErrCredentialsLast = 16397;
// Replaces the text of any qfErr_handlerNotRunning error in fail().
constexpr char kTextConnectionBroken[] = "Network connection was unexpectedly broken.";
constexpr char kTextInvalidSessionSpecified[] = "Invalid or expired session specified.";
// fail() rewrites an internal error whose 'e' argument starts with this text.
constexpr char kTextUnknownWSDLPrefix[] = "Unknown WSDL";
// The one non-session command that may run without a session. With no usable session, forward()
// answers it through preLoginInfo().
constexpr char kPreLoginCommand[] = "web_getPreLoginInfo";
// JSON-RPC 2.0 error codes, used as qfException values and paired with their texts.
constexpr int32_t kErrJsonParse = 32700;
constexpr char kTextJsonParse[] = "Parse error";
constexpr int32_t kErrJsonInvalidRequest = 32600;
constexpr char kTextJsonInvalidRequest[] = "Invalid Request";
// The commands whose reply is a file rather than XML.
constexpr char kReportFileCommand[] = "GetReportFile";
constexpr char kLogFileCommand[] = "DownloadLogFile";

// Names of query arguments that never become command arguments.
constexpr const char* kReservedArguments[] = {"pretty", "server", "loginName", "password",
                                              "session"};

// Only ASCII tab, newline, carriage return and space count as blank. Leading blanks are skipped
// before the style is chosen.
bool isBlank(char inChar) {
  return inChar == '\t' || inChar == '\n' || inChar == '\r' || inChar == ' ';
}

// Returns a pointer into the map, or nullptr when the name is absent. The name is matched with the
// map's own find.
const std::string* findArgument(const qfHTTP::Headers& inArguments, const char* inName) {
  auto theEntry = inArguments.find(inName);
  return theEntry == inArguments.end() ? nullptr : &theEntry->second;
}

// A non-zero number, or y, yes, t, true in any case.
bool isTrueText(std::string_view inText) {
  // An empty text is false.
  if (inText.empty())
    return false;
  // An all-digit text is true when any digit is not '0'. For example, "007" is true and "000" is
  // false. A sign or a space, as in "-1", fails the digit test and falls through to the word test,
  // which yields false.
  if (std::all_of(inText.begin(), inText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::any_of(inText.begin(), inText.end(), [](char c) { return c != '0'; });
  return qfEqualsNoCase(inText, "y") || qfEqualsNoCase(inText, "yes") ||
         qfEqualsNoCase(inText, "t") || qfEqualsNoCase(inText, "true");
}

// Orders names as the command arguments are added: ASCII letters folded to upper case.
bool upperLess(const std::string& inLeft, const std::string& inRight) {
  // Only a–z are folded. Every other byte, including bytes above 127, compares by its unsigned
  // value.
  const auto theUpper = [](char c) {
    return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  };
  // For example, "abc" sorts before "ABD" because C < D after folding, and "b" sorts after "A".
  return std::lexicographical_compare(inLeft.begin(), inLeft.end(), inRight.begin(), inRight.end(),
                                      [&](char a, char b) { return theUpper(a) < theUpper(b); });
}

// Adds the query arguments to the command element: a name with colons addresses nested
// elements, created when missing; an element the command already has keeps its value.
void addQueryArguments(pugi::xml_node ioCommand, const qfHTTP::Headers& inArguments) {
  // Pointers to the map's entries. They stay valid because inArguments is not changed during this
  // call.
  std::vector<const std::pair<const std::string, std::string>*> theEntries;
  for (const auto& theEntry : inArguments) {
    // Reserved names are compared without case, so "Session" or "PASSWORD" is excluded too.
    const bool theReserved =
        std::any_of(std::begin(kReservedArguments), std::end(kReservedArguments),
                    [&](const char* inName) { return qfEqualsNoCase(theEntry.first, inName); });
    if (!theReserved && !theEntry.first.empty())
      theEntries.push_back(&theEntry);
  }
  // The stable sort keeps the map's order for names that are equal after folding, such as "Name"
  // and "name".
  std::stable_sort(theEntries.begin(), theEntries.end(),
                   [](const auto* a, const auto* b) { return upperLess(a->first, b->first); });
  for (const auto* theEntry : theEntries) {
    pugi::xml_node theParent = ioCommand;
    std::string_view theName = theEntry->first;
    bool theValid = true;
    // Each loop step peels off one colon-separated piece and descends into it. For
    // "filter:range:start", it walks to filter, then range, and the leaf is "start".
    for (size_t theColon; (theColon = theName.find(':')) != std::string_view::npos;) {
      const std::string thePiece(theName.substr(0, theColon));
      theName.remove_prefix(theColon + 1);
      // An empty piece, as in ":x" or "a::b", drops the whole argument. Elements created for
      // earlier pieces stay in the command.
      if (thePiece.empty()) {
        theValid = false;
        break;
      }
      // Reuses the first existing child of that name, or appends one.
      pugi::xml_node theChild = theParent.child(thePiece.c_str());
      theParent = theChild ? theChild : theParent.append_child(thePiece.c_str());
    }
    // A trailing colon, as in "a:", leaves an empty leaf, so no text is added.
    if (!theValid || theName.empty())
      continue;
    const std::string theLeaf(theName);
    // A leaf the command already holds wins, so a query argument never overrides a value from the
    // request body.
    if (theParent.child(theLeaf.c_str()))
      continue;
    qfXMLUtil::addTextChild(theParent, theLeaf.c_str(), theEntry->second.c_str());
  }
}

// The text of a child element, when it exists and has text.
bool childTextIfAny(pugi::xml_node inElement, const char* inName, std::string& outText) {
  return qfXMLUtil::getText(inElement.child(inName), outText);
}

// Everything one request carries between its steps.
struct RequestState {
  int style = style_soap;
  // Replaced by the request envelope's prefix for SOAP. JSON-RPC and REST keep "soap" and use it
  // to create and find the reply envelope.
  std::string prefix = "soap";
  std::string commandName;
  bool pretty = false;
  // Set by a login command or from the session, and passed to every reply writer.
  bool replaceControls = false;
  // Read only from a login command. When set, fail() answers credential errors with 403 instead of
  // 401.
  bool unauthorizedAsForbidden = false;
  // True while no valid session backs the request. resolveSession sets it, and forward uses it to
  // decide whether pre-login info is fetched without a session.
  bool needsLogin = false;
};

// One runner serves one request. setStyle comes first, then one of run, runJsonRpc or runRest,
// then fail if that threw, then write. It holds references to the caller's connection, status and
// headers, so every change reaches the caller directly.
class RequestRunner {
public:
  RequestRunner(xmlSessionManager& ioManager, const qfHTTP::Headers& inArguments,
                xmlSessionManager::ConnectionInfo& ioConnection, uint16_t& ioStatus,
                qfHTTP::Headers& ioHeaders)
      : itsManager(ioManager), itsArguments(inArguments), itsConnection(ioConnection),
        itsStatus(ioStatus), itsHeaders(ioHeaders) {}

  void run(std::string_view inBody, size_t inStart);
  void runRest(std::string_view inBody, int inMethod, const std::string& inRestPath);
  // A JSON-RPC 2.0 request.
  void runJsonRpc(std::string_view inBody);
  void fail(const qfErrorMessage& inError);
  void write(std::string& outText);

  const RequestState& state() const { return itsState; }
  void setStyle(int inStyle) { itsState.style = inStyle; }
  // True when the command was a download that succeeded: the reply is the file itself.
  bool downloaded() const { return itsDownloaded; }
  // Moves the downloaded file out. doRequest calls it once, before returning.
  std::string takeContent() { return std::move(itsContent); }

private:
  void parseSoap(std::string_view inBody, size_t inStart);
  // Resolves the session; true when the command is a session command answered here.
  bool resolveSession(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody);
  void forward(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody);
  void preLoginInfo(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody);
  void writeJsonRpc(std::string& outText);
  // Fetches a report or log file; its headers go into the response headers.
  void download(pugi::xml_node ioCommand, bool inLogFile);

  xmlSessionManager& itsManager;
  const qfHTTP::Headers& itsArguments;
  xmlSessionManager::ConnectionInfo& itsConnection;
  // The caller's status. resolveSession, forward, download and fail set it; write sets 200 for
  // SOAP.
  uint16_t& itsStatus;
  qfHTTP::Headers& itsHeaders;
  RequestState itsState;
  bool itsDownloaded = false;
  std::string itsContent;
  // The parsed request. The command element lives in this document, and its parent is handed to
  // the backend requests.
  pugi::xml_document itsRequest;
  // The reply envelope. Handlers write into its body, and fail() empties the body and puts the
  // error there instead.
  pugi::xml_document itsReply;
  bool itsReplyWritten = false; // REST: the reply text was formed (itsOutput)
  std::string itsOutput;
  std::string itsJsonRpcId; // the request's id text; empty until read, or when none
  // Set by fail(). It stops writeJsonRpc from renaming the error element to "result".
  bool itsFailed = false;
};

// Parses from the first non-blank byte onward. The envelope's prefix is recorded so the reply
// envelope uses the same prefix.
void RequestRunner::parseSoap(std::string_view inBody, size_t inStart) {
  std::string theBody(inBody.substr(inStart));
  xmlSoap::cutQuerySuffix(theBody);
  xmlSoap::parseRequest(theBody, itsRequest);
  xmlSoap::resolveMultiReferences(itsRequest);
  itsState.prefix = xmlSoap::envelopePrefix(itsRequest);
}

// The order matters. The reply envelope is created right after parsing, so resolveSession and
// forward can append to its body; the namespace is added last, so it also covers LoginResponse and
// the other session replies.
void RequestRunner::run(std::string_view inBody, size_t inStart) {
  parseSoap(inBody, inStart);
  pugi::xml_node theReplyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, true);
  qfAssert(theReplyBody);

  pugi::xml_node theCommand = xmlSoap::commandElement(itsRequest, itsState.prefix);
  // A missing command throws. doRequest catches this and fail() turns it into a fault.
  if (!theCommand)
    throw qf::ws::InvalidCommand();
  // Prefixes are stripped only when the command's own name carries one.
  if (std::strchr(theCommand.name(), ':'))
    xmlSoap::stripPrefixes(theCommand);
  itsState.commandName = theCommand.name();

  if (const std::string* thePretty = findArgument(itsArguments, "pretty"))
    itsState.pretty = isTrueText(*thePretty);

  if (!resolveSession(theCommand, theReplyBody))
    forward(theCommand, theReplyBody);
  // Every element child of the reply body gets the service namespace; text children are left as
  // they are.
  for (pugi::xml_node theChild : theReplyBody.children())
    if (theChild.type() == pugi::node_element)
      theChild.append_attribute("xmlns") = xmlSessionManager::kServiceNamespace;
}

// Returns true for login, session, logout and hello, which are answered here, and false for
// commands to be forwarded. It throws with status 401 when a command other than pre-login has no
// usable session.
bool RequestRunner::resolveSession(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  const std::string& theName = itsState.commandName;
  const bool theIsLogin = qfEqualsNoCase(theName, "login");
  const bool theIsSession = qfEqualsNoCase(theName, "session");
  xmlSessionManager::ConnectionInfo& theInfo = itsConnection;

  // 1. A session id given with the command or as an argument.
  std::string theGiven;
  // The command's own session child wins. The query argument is used only when that child is
  // missing or has no text.
  if (!childTextIfAny(ioCommand, "session", theGiven))
    if (const std::string* theArgument = findArgument(itsArguments, "session"))
      theGiven = *theArgument;
  // Ids are compared without case, so repeating the current id changes nothing.
  if (!theGiven.empty() && !qfEqualsNoCase(theGiven, theInfo.sessionId)) {
    // The session command adopts any id without checking it, because it reports validity itself
    // below. For any other command, an unknown id throws before the connection changes.
    if (theIsSession || itsManager.isSessionValid(theGiven)) {
      theInfo.resetSession(itsManager);
      theInfo.sessionId = theGiven;
    } else {
      throw qf::ws::InvalidOrExpiredSession(kTextInvalidSessionSpecified);
    }
  }
  // 2.-3. Whether a login is needed, and credentials given as arguments.
  itsState.needsLogin = theInfo.sessionId.empty();
  bool theNewPassword = false;
  // A value that differs from the stored one, ignoring case, replaces it and forces a login. An
  // equal value, such as "ADMIN" for a stored "admin", changes nothing.
  const auto takeArgument = [&](const char* inName, std::string& ioField) {
    const std::string* theValue = findArgument(itsArguments, inName);
    if (theValue && !qfEqualsNoCase(*theValue, ioField)) {
      ioField = *theValue;
      itsState.needsLogin = true;
      return true;
    }
    return false;
  };
  takeArgument("server", theInfo.server);
  takeArgument("loginName", theInfo.loginName);
  // Only the password's result is kept. Changes of server or login name show up through needsLogin
  // instead.
  theNewPassword = takeArgument("password", theInfo.password);
  // 4. A valid session ends the resolution.
  bool theValid = false;
  // The session is checked only when no credential changed and an id is present. Otherwise
  // theValid stays false and the session is reset.
  if (!theNewPassword && !itsState.needsLogin) {
    theValid = itsManager.isSessionValid(theInfo.sessionId);
    itsState.needsLogin = !theValid;
    // When the connection lacks a login name, it is taken from the valid session.
    if (theValid && theInfo.loginName.empty())
      if (auto theSession = itsManager.findSession(theInfo.sessionId))
        theInfo.loginName = theSession->loginName();
  }
  if (!theValid) {
    // 5.-6. Forget the session; log in implicitly with HTTP credentials.
    theInfo.resetSession(itsManager);
    // Implicit login needs all of these: a login is needed, the command is neither login nor
    // session, a login name and password are known, and the authentication is basic or negotiate.
    // For example, a basic-auth request with an expired session gets a new session and its command
    // proceeds.
    if (itsState.needsLogin && !theIsLogin && !theIsSession && !theInfo.loginName.empty() &&
        !theInfo.password.empty() &&
        (theInfo.authType == xmlSession::authentication::basic ||
         theInfo.authType == xmlSession::authentication::negotiate)) {
      const std::string& theServer =
          theInfo.server.empty() ? itsManager.defaultServer() : theInfo.server;
      theInfo.sessionId =
          itsManager.addSession(theServer, itsManager.centralServerPort(), theInfo, false);
      theInfo.keepSessionOnReset = false;
      itsState.needsLogin = false;
    }
  }

  // The session commands.
  if (theIsLogin) {
    // replaceControlCharacters defaults to false and is stored with the new session.
    const bool theReplace =
        qfXMLUtil::boolValue(ioCommand.child("replaceControlCharacters"), false);
    // Each value in the command overrides the connection's field only when that child has text.
    childTextIfAny(ioCommand, "server", theInfo.server);
    // Single sign-on keeps the connection's credentials. It is allowed only with negotiate
    // authentication on a Windows account; otherwise the login fails with 401.
    if (!qfXMLUtil::boolValue(ioCommand.child("singleSignon"), false)) {
      childTextIfAny(ioCommand, "loginName", theInfo.loginName);
      childTextIfAny(ioCommand, "password", theInfo.password);
      itsState.unauthorizedAsForbidden =
          qfXMLUtil::boolValue(ioCommand.child("unauthorizedAsForbidden"), false);
    } else if (theInfo.authType != xmlSession::authentication::negotiate ||
               !theInfo.windowsAccount) {
      itsStatus = 401;
      throw qf::ws::AuthenticationNeeded();
    }
    // A login always starts a fresh session, even when the current one is valid.
    theInfo.resetSession(itsManager);
    const std::string& theServer =
        theInfo.server.empty() ? itsManager.defaultServer() : theInfo.server;
    theInfo.sessionId =
        itsManager.addSession(theServer, itsManager.centralServerPort(), theInfo, theReplace);
    itsState.replaceControls = theReplace;
    pugi::xml_node theResponse = ioReplyBody.append_child("LoginResponse");
    qfXMLUtil::addTextChild(theResponse, "session", theInfo.sessionId.c_str());
    // The user name is returned only for Windows accounts.
    if (theInfo.windowsAccount)
      qfXMLUtil::addTextChild(theResponse, "userName", theInfo.loginName.c_str());
    return true;
  }
  // Answers with the current id, or with an empty session element when the id is not valid. An
  // empty id gives an empty element too.
  if (theIsSession) {
    if (!itsManager.isSessionValid(theInfo.sessionId))
      theInfo.sessionId.clear();
    pugi::xml_node theResponse = ioReplyBody.append_child("SessionResponse");
    qfXMLUtil::addTextChild(theResponse, "session", theInfo.sessionId.c_str());
    return true;
  }
  const bool theIsPreLogin = qfEqualsNoCase(theName, kPreLoginCommand);
  if (!theIsPreLogin) {
    // With no session, the request fails with MissingSessionID. With a session that still needs a
    // login, such as one whose credentials changed and could not be logged in implicitly, the
    // session is dropped and the request fails with InvalidOrExpiredSession; both cases set 401.
    if (theInfo.sessionId.empty()) {
      itsStatus = 401;
      throw qf::ws::MissingSessionID();
    }
    if (itsState.needsLogin) {
      itsManager.dropSession(theInfo);
      itsStatus = 401;
      throw qf::ws::InvalidOrExpiredSession();
    }
  }
  // The command's session child is set to the resolved id, overwriting any id it carried, so the
  // backend sees the id this connection really uses.
  if (!theInfo.sessionId.empty() && !itsState.needsLogin) {
    pugi::xml_node theSessionChild = ioCommand.child("session");
    if (!theSessionChild)
      theSessionChild = ioCommand.append_child("session");
    qfXMLUtil::setText(theSessionChild, theInfo.sessionId.c_str());
    itsState.replaceControls = itsManager.sessionReplacesControlCharacters(theInfo.sessionId);
  }
  if (qfEqualsNoCase(theName, "logout")) {
    itsManager.removeSession(theInfo.sessionId);
    theInfo.sessionId.clear();
    ioReplyBody.append_child("LogoutResponse");
    return true;
  }
  // hello is answered with an empty reply body; the result of the validity call is not used.
  if (qfEqualsNoCase(theName, "hello")) {
    itsManager.isSessionValid(theInfo.sessionId);
    return true;
  }
  return false;
}

// Chooses one of three paths: pre-login info, a file download, or executing the command on the
// session.
void RequestRunner::forward(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  // REST requests have their arguments added from the route table already.
  if (itsState.style != style_restJson && itsState.style != style_restXml)
    addQueryArguments(ioCommand, itsArguments);
  qfLog().logFormat(6, "%s", "xmlSessionManager::doRequest - Starting xmlrequest");
  const bool theIsPreLogin = qfEqualsNoCase(itsState.commandName, kPreLoginCommand);
  // With a usable session, the pre-login command takes the normal execution path below instead.
  if (theIsPreLogin && (itsConnection.sessionId.empty() || itsState.needsLogin)) {
    preLoginInfo(ioCommand, ioReplyBody);
  } else if (qfEqualsNoCase(itsState.commandName, kReportFileCommand) ||
             qfEqualsNoCase(itsState.commandName, kLogFileCommand)) {
    download(ioCommand, qfEqualsNoCase(itsState.commandName, kLogFileCommand));
  } else {
    // JSON-RPC and REST requests are adjusted with the server's WSDL model before they run, and
    // the reply is annotated after. SOAP skips both steps, so theKind goes unused for SOAP.
    std::shared_ptr<const qfWSDL> theModel;
    const qfJSON::RequestKind theKind = itsState.style == style_jsonrpc ? qfJSON::request_jsonRpc
                                        : itsState.style == style_restJson
                                            ? qfJSON::request_restJson
                                            : qfJSON::request_restXml;
    if (itsState.style != style_soap) {
      theModel = itsManager.getWSDL(itsConnection.server);
      qfJSON::adjustRequest(ioCommand, theModel.get(),
                            theModel->inputDeclaration(itsState.commandName), theKind);
    }
    // The command's parent, not the command itself, is handed to the request.
    auto theRequest = std::make_shared<halNReqXMLCommand>(ioCommand.parent(), ioReplyBody,
                                                          itsConnection.apiVersion);
    // A failed execution drops the session, sets 401 and throws.
    if (!itsManager.executeOnSession(itsConnection, theRequest)) {
      itsManager.dropSession(itsConnection);
      itsStatus = 401;
      throw qf::ws::InvalidOrExpiredSession();
    }
    // Only the first element child of the reply body is annotated.
    if (theModel)
      qfJSON::annotateReply(
          ioReplyBody.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }),
          theModel.get(), theModel->outputDeclaration(itsState.commandName), theKind);
  }
  qfLog().logFormat(6, "%s", "xmlSessionManager::doRequest - xmlrequest done");
}

void RequestRunner::runRest(std::string_view inBody, int inMethod, const std::string& inRestPath) {
  const bool theJson = itsState.style == style_restJson;
  pugi::xml_node theReplyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, false);
  if (const std::string* thePretty = findArgument(itsArguments, "pretty"))
    itsState.pretty = isTrueText(*thePretty);

  pugi::xml_node theCommand = xmlRestRequest::buildCommand(inBody, theJson, inRestPath, itsRequest);
  // The session step knows the session operations and the pre-login command by name; every
  // other REST path goes by a name no command has ("/" and the path).
  const std::string theOperation = xmlRestRequest::sessionOperation(inRestPath);
  const bool thePreLogin = xmlRestRequest::isPreLoginPath(inRestPath);
  // For a REST path P that is neither a session operation nor pre-login, the name is "/" followed
  // by P. That name matches no session command, so resolveSession demands a valid session.
  itsState.commandName = !theOperation.empty() ? theOperation
                         : thePreLogin         ? std::string(kPreLoginCommand)
                                               : "/" + inRestPath;
  bool theAnswered = false;
  try {
    theAnswered = resolveSession(theCommand, theReplyBody);
  } catch (...) {
    if (theOperation.empty() && !thePreLogin)
      itsState.commandName.clear(); // logged as "unknown"
    throw;
  }
  if (!theAnswered) {
    const std::shared_ptr<const qfWSDL> theModel = itsManager.getWSDL(itsConnection.server);
    itsState.commandName = xmlRestRequest::addArguments(theCommand, inMethod, inRestPath,
                                                        itsArguments, theJson, theModel.get());
    forward(theCommand, theReplyBody);
    // A download skips formReply, because doRequest returns the file content instead.
    if (itsDownloaded)
      return; // the file itself is the reply
  }
  xmlRestRequest::formReply(theReplyBody, inMethod, inRestPath, theJson, itsState.pretty,
                            itsState.replaceControls, itsStatus, itsOutput);
  itsReplyWritten = true;
}

// The request writes the file's headers into the response headers and the file into itsContent,
// limited by maxContentSize. A failed execution drops the session and answers 401.
void RequestRunner::download(pugi::xml_node ioCommand, bool inLogFile) {
  std::shared_ptr<halNReqXMLGetContent> theRequest;
  if (inLogFile)
    theRequest = std::make_shared<halNReqGetLogFile>(ioCommand.parent(), itsHeaders, itsContent);
  else
    theRequest = std::make_shared<halNReqGetReportFile>(ioCommand.parent(), itsHeaders, itsContent);
  theRequest->setMaxContent(itsManager.maxContentSize());
  if (!itsManager.executeOnSession(itsConnection, theRequest)) {
    itsManager.dropSession(itsConnection);
    itsStatus = 401;
    throw qf::ws::InvalidOrExpiredSession();
  }
  itsDownloaded = true;
}

void RequestRunner::preLoginInfo(pugi::xml_node ioCommand, pugi::xml_node ioReplyBody) {
  // A "server" argument is honoured only when the central server is not fixed.
  std::string theServer = itsManager.defaultServer();
  if (const std::string* theArgument = findArgument(itsArguments, "server"))
    if (!itsManager.fixedCentralServer())
      theServer = *theArgument;
  auto theRequest = std::make_shared<halNReqXMLCommandWithoutSession>(
      ioCommand.parent(), ioReplyBody, itsConnection.apiVersion);
  // A failed connection is only logged at level 2. The pre-login settings below are added either
  // way, so the reply always carries them.
  try {
    std::string theReference;
    itsManager.connectAndSend(theServer, itsManager.centralServerPort(), theRequest, theReference,
                              true);
  } catch (const qfException& theError) {
    qfLog().logFormat(2, "Failed to fetch pre-login info from \"%s\": %s", theServer,
                      theError.what());
  }
  xmlExternalSignIn::addPreLoginInfo(ioReplyBody, itsManager.preLoginSettings());
}

// ---- JSON-RPC ----

void RequestRunner::runJsonRpc(std::string_view inBody) {
  // There is no SOAP envelope to copy a prefix from, so the reply uses the default prefix.
  pugi::xml_node theReplyBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, false);
  qfAssert(theReplyBody);
  if (const std::string* thePretty = findArgument(itsArguments, "pretty"))
    itsState.pretty = isTrueText(*thePretty);

  pugi::xml_node theEnvelope = itsRequest.append_child("Envelope");
  const qfJSON::ParseResult theParse = qfJSON::fromJSON(inBody, theEnvelope, true, true);
  if (!theParse) {
    // A syntax failure gives the plain "Parse error". Other failures append the parser's detail
    // through the $d argument.
    if (theParse.failure == qfJSON::ParseFailure::syntax)
      throw qfException(kErrJsonParse, kTextJsonParse);
    throw qfException(kErrJsonParse, std::string(kTextJsonParse) + ": $d", 'd', theParse.detail);
  }
  // A missing or different "jsonrpc" member makes the request invalid.
  if (!qfEqualsNoCase(qfXMLUtil::childText(theEnvelope.child("jsonrpc"), ""), "2.0"))
    throw qfException(kErrJsonInvalidRequest, kTextJsonInvalidRequest);
  // The id is read before the method checks, so the errors raised below still echo it. Errors
  // raised above reply with a null id.
  itsJsonRpcId = qfXMLUtil::childText(theEnvelope.child("id"), "");
  const std::string theMethod = qfXMLUtil::childText(theEnvelope.child("method"), "");

  pugi::xml_node theCommand;
  // The next sibling is taken before any removal. Only "params" elements survive, renamed to the
  // method; jsonrpc, id, method and every other node are removed. With an empty method, no command
  // is set and InvalidCommand follows.
  for (pugi::xml_node theChild = theEnvelope.first_child(); theChild;) {
    pugi::xml_node theNext = theChild.next_sibling();
    if (theChild.type() == pugi::node_element && qfEqualsNoCase(theChild.name(), "params")) {
      if (!theMethod.empty()) {
        theChild.set_name(theMethod.c_str());
        theChild.remove_attribute(qfJSON::kKindAttribute);
        theCommand = theChild;
      }
    } else {
      theEnvelope.remove_child(theChild);
    }
    theChild = theNext;
  }
  if (!theCommand)
    throw qf::ws::InvalidCommand();
  // The method must be a valid XML name, because it becomes the command element's name.
  if (!qfXMLUtil::isXMLName(theMethod))
    throw qfException(kErrJsonInvalidRequest,
                      std::string(kTextJsonInvalidRequest) +
                          ": the method \"$m\" is not a command name.",
                      'm', theMethod);
  itsState.commandName = theMethod;

  if (!resolveSession(theCommand, theReplyBody))
    forward(theCommand, theReplyBody);
}

// Turns the reply body into the JSON-RPC object. The first element becomes "result", unless fail()
// ran. "jsonrpc" is put first and "id" is appended, typed null when empty and int otherwise; for
// example, an id of "7" is written as 7.
void RequestRunner::writeJsonRpc(std::string& outText) {
  pugi::xml_node theBody = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(theBody);
  if (!itsFailed) {
    if (pugi::xml_node theResult = theBody.find_child(
            [](pugi::xml_node inNode) { return inNode.type() == pugi::node_element; }))
      theResult.set_name("result");
  }
  pugi::xml_node theVersion = theBody.first_child()
                                  ? theBody.insert_child_before("jsonrpc", theBody.first_child())
                                  : theBody.append_child("jsonrpc");
  theVersion.append_child(pugi::node_pcdata).set_value("2.0");
  pugi::xml_node theId = qfXMLUtil::addTextChild(theBody, "id", itsJsonRpcId.c_str());
  qfJSON::setKind(theId, itsJsonRpcId.empty() ? qfJSON::kind_null : qfJSON::kind_int);
  qfJSON::setKind(theBody, qfJSON::kind_object);
  // Indentation 0 when pretty, -1 otherwise.
  qfJSON::toJSON(theBody, outText, itsState.pretty ? 0 : -1);
}

void RequestRunner::fail(const qfErrorMessage& inError) {
  qfErrorMessage theError = inError;
  itsFailed = true;
  // This error is reported as a broken connection.
  if (theError.errorValue() == qfErr_handlerNotRunning)
    theError = qfErrorMessage(qfErr_connectionClosed, kTextConnectionBroken);
  // For styles other than SOAP, an unexpected internal error whose text argument starts with
  // "Unknown WSDL" has every " WSDL" removed. For example, "Unknown WSDL operation x" becomes
  // "Unknown operation x", now as the error's whole text.
  if (itsState.style != style_soap && theError.errorValue() == qfErr_internal &&
      theError.templateText() == kTextUnexpectedException) {
    auto theArgument = theError.arguments().find('e');
    if (theArgument != theError.arguments().end() &&
        theArgument->second.rfind(kTextUnknownWSDLPrefix, 0) == 0) {
      std::string theText = theArgument->second;
      for (size_t thePos; (thePos = theText.find(" WSDL")) != std::string::npos;)
        theText.erase(thePos, 5);
      theError = qfErrorMessage(qfErr_internal, theText);
    }
  }
  // The body can be missing when the failure came before the envelope was created, as with a SOAP
  // parse error in run.
  pugi::xml_node theBody = xmlSoap::replyBody(itsReply, itsState.prefix);
  if (!theBody)
    theBody = xmlSoap::createEnvelope(itsReply, itsState.prefix, itsState.style == style_soap);
  // A fault replaces whatever a failed step left in the body.
  while (pugi::xml_node theChild = theBody.first_child())
    theBody.remove_child(theChild);
  if (itsState.style == style_soap)
    xmlSoap::writeFault(theBody, itsState.prefix, theError);
  else
    xmlSoap::writeErrorElement(theBody, theError);
  // The status changes only while it is still 200, so a 401 set earlier stays. Credential errors
  // give 401, or 403 when the login asked for it; every other error gives 400.
  if (itsStatus == 200) {
    const int32_t theValue = theError.errorValue();
    if (theValue >= kErrCredentialsFirst && theValue <= kErrCredentialsLast)
      itsStatus = itsState.unauthorizedAsForbidden ? 403 : 401;
    else
      itsStatus = 400;
  }
}

// JSON-RPC and REST write their own forms; SOAP prints the whole envelope.
void RequestRunner::write(std::string& outText) {
  outText.clear();
  if (itsState.style == style_jsonrpc) {
    writeJsonRpc(outText);
    return;
  }
  pugi::xml_node theBody = xmlSoap::replyBody(itsReply, itsState.prefix);
  qfAssert(theBody);
  if (itsState.style == style_restJson || itsState.style == style_restXml) {
    // itsReplyWritten is set only when runRest reached formReply. After a failure, the error body
    // left by fail() is written instead.
    if (itsReplyWritten)
      outText = std::move(itsOutput);
    else
      xmlRestRequest::writeBody(theBody, itsState.style == style_restJson, itsState.pretty,
                                itsState.replaceControls, outText);
    return;
  }
  qfXMLUtil::printXML(itsReply, outText, itsState.replaceControls, false, itsState.pretty);
  itsStatus = 200;
}

constexpr char kTypeXml[] = "text/xml; charset=utf-8";
constexpr char kTypeJson[] = "application/json; charset=utf-8";

} // namespace

// Picks the style, runs the request, turns any exception into an error reply, writes it, sets the
// content type and logs the outcome. It returns true on every path.
bool xmlSessionManager::doRequest(std::string_view inBody, int inMethod,
                                  const std::string& inRestPath, const qfHTTP::Headers& inArguments,
                                  int /*inFormat*/, ConnectionInfo& ioConnection,
                                  std::string& outText, uint16_t& ioStatus,
                                  qfHTTP::Headers& ioHeaders) {
  const qfTimer theTimer;
  RequestRunner theRunner(*this, inArguments, ioConnection, ioStatus, ioHeaders);
  size_t theStart = 0;
  while (theStart < inBody.size() && isBlank(inBody[theStart]))
    ++theStart;
  // An empty or all-blank body counts as JSON. For example, a REST GET with no body is REST JSON,
  // and a blank body with no REST path is JSON-RPC.
  const bool theJsonBody = theStart == inBody.size() || inBody[theStart] == '{';
  int theStyle = style_soap;
  if (inRestPath.empty())
    theStyle = theJsonBody ? style_jsonrpc : style_soap;
  else
    theStyle = theJsonBody ? style_restJson : style_restXml;
  theRunner.setStyle(theStyle);
  if (ioConnection.clientKind != kClientWebApp)
    ioConnection.clientKind = kClientKindOfStyle[theStyle];

  {
    // The outer try catches failures of fail() or write(); the inner one catches failures of the
    // request itself. A qfException keeps its own message; any other std::exception goes through
    // fromException.
    try {
      try {
        if (theStyle == style_soap)
          theRunner.run(inBody, theStart);
        else if (theStyle == style_jsonrpc)
          theRunner.runJsonRpc(inBody);
        else
          theRunner.runRest(inBody, inMethod, inRestPath);
      } catch (const qfException& theError) {
        theRunner.fail(theError.errorMessage());
      } catch (const std::exception& theError) {
        theRunner.fail(fromException(theError));
      }
      // A download answers with the file as it came, its headers already merged.
      if (theRunner.downloaded()) {
        outText = theRunner.takeContent();
        return true;
      }
      theRunner.write(outText);
    } catch (const std::exception& theError) {
      // Writing the reply itself failed (out of memory): the error's text alone.
      outText = fromException(theError).getText();
      ioStatus = 500;
    }
    // JSON-RPC sets a content type only when none is present. SOAP sets one when none is present
    // or the present one lacks "xml". REST styles leave the header as it is.
    const auto theType = ioHeaders.find("Content-Type");
    if (theStyle == style_jsonrpc) {
      if (theType == ioHeaders.end())
        ioHeaders["Content-Type"] = kTypeJson;
    } else if (theStyle == style_soap &&
               (theType == ioHeaders.end() || theType->second.find("xml") == std::string::npos))
      ioHeaders["Content-Type"] = kTypeXml;
  }
  // An empty command name, as after an early failure, is logged as "unknown".
  const std::string& theCommand = theRunner.state().commandName.empty()
                                      ? std::string("unknown")
                                      : theRunner.state().commandName;
  const std::string& theAddress = ioConnection.loggedClientAddress.empty()
                                      ? ioConnection.clientAddress
                                      : ioConnection.loggedClientAddress;
  // Logged at level 4 for every reply except downloads, which returned earlier.
  qfLog().logText(4, fmt::format("Request({}) from [{}:{}] executed in {} msec. Response size {} "
                                 "bytes.",
                                 theCommand, ioConnection.loginName, theAddress, theTimer.elapsed(),
                                 outText.size()));
  return true;
}

// Builds an error reply for a request that is never run, choosing the style as doRequest does.
// JSON-RPC gets a parse error carrying the detail. The other styles get an invalid-argument error:
// the detail loses its first four characters and gets "The " in front, so "The body is too large"
// reads the same again.
void xmlSessionManager::refuseText(const Request& inRequest, uint16_t inStatus,
                                   const std::string& inDetail, ConnectionInfo& ioConnection,
                                   std::string& outText, uint16_t& ioStatus,
                                   qfHTTP::Headers& ioHeaders) {
  RequestRunner theRunner(*this, inRequest.arguments, ioConnection, ioStatus, ioHeaders);
  size_t theStart = 0;
  while (theStart < inRequest.body.size() && isBlank(inRequest.body[theStart]))
    ++theStart;
  const bool theJsonBody = theStart == inRequest.body.size() || inRequest.body[theStart] == '{';
  const int theStyle = inRequest.restPath.empty() ? (theJsonBody ? style_jsonrpc : style_soap)
                                                  : (theJsonBody ? style_restJson : style_restXml);
  theRunner.setStyle(theStyle);
  const std::string& theDetail = inDetail;
  if (theStyle == style_jsonrpc)
    theRunner.fail(
        qfErrorMessage(kErrJsonParse, std::string(kTextJsonParse) + ": $d", 'd', theDetail));
  else
    theRunner.fail(qfErrorMessage(qfErr_invalidArgument, "The $d", 'd', theDetail.substr(4)));
  // After writing, the status is forced to inStatus, overriding what fail() and write() set, and
  // the content type is always set to match the style.
  theRunner.write(outText);
  ioStatus = inStatus;
  ioHeaders["Content-Type"] =
      theStyle == style_soap || theStyle == style_restXml ? kTypeXml : kTypeJson;
  qfLog().logFormat(2, "Request from [%s] refused: %s", ioConnection.clientAddress, theDetail);
}

bool xmlSessionManager::doRequest(const Request& inRequest, ConnectionInfo& ioConnection,
                                  std::string& outText, uint16_t& ioStatus,
                                  qfHTTP::Headers& ioHeaders) {
  return doRequest(inRequest.body, inRequest.method, inRequest.restPath, inRequest.arguments,
                   inRequest.format, ioConnection, outText, ioStatus, ioHeaders);
}

// Writes the WSDL, the WSDL documentation, or the Swagger document, and answers 500 when the
// chosen writer reports failure.
void xmlSessionManager::describe(Description inWhich, const std::string& inOriginalUrl,
                                 const qfHTTP::Headers& inArguments, std::string& outText,
                                 uint16_t& ioStatus) {
  bool theFailed = false;
  if (inWhich == describe_wsdl) {
    outText = wsdlText(inOriginalUrl, inArguments, &theFailed);
  } else if (inWhich == describe_wsdl_doc) {
    outText = wsdlDocText(inOriginalUrl, inArguments, &theFailed);
  } else {
    theFailed = !xmlSwagger::document(*this, inOriginalUrl, inArguments, outText);
  }
  // A fault document is a failure, whatever it looks like.
  ioStatus = theFailed ? 500 : 200;
}
