// The gateway's exported C functions (include/qfws.h): requests run through the front's
// request runner on the caller's thread, and the registry of the result texts handed out.
#include "qfws/exports/xmlExports.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "include/qfws.h"
#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/http/qfHTTP.h"
#include "lattix/platform/qfAccount.h"
#include "lattix/process/qfProcess.h"
#include "lattix/threads/qfThread.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"
#include "qfws/exports/xmlExportsFront.h"
#include "qfws/styles/xmlSoap.h"

namespace {

constexpr char kTextNoResultPointer[] = "No place for the result was given.";
constexpr char kTextTooLarge[] = "Request is too large to accept.";
// Result registry: the text pointer handed out -> the string that owns it.
std::mutex gResultLock;
std::map<const char*, std::unique_ptr<std::string>>& results() {
  static std::map<const char*, std::unique_ptr<std::string>> results;
  return results;
}

std::once_flag gFirstCall;

// The front the functions run on: one a caller installed (ScopedFront), else the library's
// own, built on first use.
std::atomic<xmlExportsFront*> gInstalled{nullptr};

xmlExportsFront& front() {
  if (xmlExportsFront* installed = gInstalled.load())
    return *installed;
  static xmlExportsFront own(xmlExportsFront::librarySettings());
  return own;
}

// The common start of every request function.
void beginCall() {
  std::call_once(gFirstCall, [] { qfProcess::startNetwork(); });
  qfThread::registerMainThread();
}

// The common end: the text is handed out and entered in the registry.
void handOut(std::string inText, const char** outResult, int32_t* outLength) {
  auto owner = std::make_unique<std::string>(std::move(inText));
  const char* text = owner->c_str();
  const auto length = static_cast<int32_t>(owner->size());
  {
    std::lock_guard<std::mutex> guard(gResultLock);
    results().emplace(text, std::move(owner));
  }
  *outResult = text;
  *outLength = length;
}

// A text given by the caller, read up to its terminating zero but no further than inLimit
// bytes. False when it is longer.
bool boundedText(const char* inText, uint64_t inLimit, std::string_view& outText) {
  if (inText == nullptr) {
    outText = std::string_view();
    return true;
  }
  const size_t length = ::strnlen(inText, static_cast<size_t>(inLimit) + 1);
  if (length > inLimit)
    return false;
  outText = std::string_view(inText, length);
  return true;
}

// The error reply for a request that could not be run, in the style its text begins with.
std::string errorReply(std::string_view inPrefix, const qfErrorMessage& inError) {
  size_t start = 0;
  while (start < inPrefix.size() && std::strchr(" \t\r\n", inPrefix[start]) != nullptr)
    ++start;
  if (start == inPrefix.size() || inPrefix[start] == '{')
    return fmt::format("{{\"jsonrpc\":\"2.0\",\"error\":{{\"code\":{},\"message\":\"{}\"}},"
                       "\"id\":null}}",
                       inError.errorValue(), inError.getText());
  pugi::xml_document reply;
  pugi::xml_node body = xmlSoap::createEnvelope(reply, "soap", true);
  xmlSoap::writeFault(body, "soap", inError);
  std::string text;
  qfXMLUtil::printXML(reply, text);
  return text;
}

// Runs one body through the request operation and hands out the reply.
void runRequest(std::string_view inBody, xmlConnectionInfo& ioConnection, const char** outResult,
                int32_t* outLength) {
  handOut(front().request(inBody, ioConnection), outResult, outLength);
}

void runDescription(xmlDescriptions::Description inWhich, const char* inQuery,
                    const char* inOriginalUrl, const char** outResult, int32_t* outLength) {
  xmlExportsFront& current = front();
  std::string_view query;
  std::string_view url;
  if (!boundedText(inQuery, current.maxContentSize(), query) ||
      !boundedText(inOriginalUrl, current.maxContentSize(), url)) {
    handOut(errorReply("<", qfErrorMessage(qfErr_invalidArgument, kTextTooLarge)), outResult,
            outLength);
    return;
  }
  handOut(current.describe(inWhich, std::string(url), xmlExports::parseQuery(query)), outResult,
          outLength);
}

// Nothing may leave an exported function: a failure outside the request operation (out of
// memory while handing out, say) becomes an error reply when one can still be made.
template <typename Body>
int32_t guarded(const char** outResult, int32_t* outLength, Body&& inBody) {
  if (outResult == nullptr || outLength == nullptr) {
    qfLog().logFormat(2, "%s", kTextNoResultPointer);
    return qfErr_invalidArgument;
  }
  *outResult = nullptr;
  *outLength = 0;
  try {
    beginCall();
    inBody();
  } catch (const std::exception& error) {
    try {
      handOut(errorReply("<", fromException(error)), outResult, outLength);
    } catch (...) {
      *outResult = nullptr;
      *outLength = 0;
    }
  } catch (...) {
  }
  return 0;
}

} // namespace

namespace xmlExports {

qfHTTP::Headers parseQuery(std::string_view inQuery) {
  std::string query(inQuery);
  for (char& character : query)
    if (character == '?')
      character = '&';
  return qfHTTP::parseQuery(query);
}

std::string soapLoginText(const std::string& inServer, const std::string& inLoginName,
                          const std::string& inPassword, const std::string& inAuthentication) {
  pugi::xml_document document;
  qfXMLTinyWriter writer(document);
  writer.startElement("soap:Envelope");
  writer.startElement("soap:Body");
  writer.startElement("Login");
  writer.elementWithText("server", inServer.c_str());
  writer.elementWithText("loginName", inLoginName.c_str());
  writer.elementWithText("password", inPassword.c_str());
  writer.elementWithText("authentication", inAuthentication.c_str());
  writer.elementWithText("replaceControlCharacters", "1");
  writer.endElement();
  writer.endElement();
  writer.endElement();
  std::string text;
  qfXMLUtil::printXML(document, text);
  return text;
}

ScopedFront::ScopedFront(xmlExportsFront& ioFront) : itsPrevious(gInstalled.exchange(&ioFront)) {}

ScopedFront::~ScopedFront() {
  gInstalled.store(itsPrevious);
}

size_t resultCount() {
  std::lock_guard<std::mutex> guard(gResultLock);
  return results().size();
}

} // namespace xmlExports

extern "C" {

int xmlRequest(const char* inRequest, const char** outResult, int32_t* outLength) {
  return guarded(outResult, outLength, [&] {
    const uint64_t limit = front().maxContentSize();
    std::string_view body;
    if (!boundedText(inRequest, limit, body)) {
      // The text is longer than the limit: its first bytes tell its style.
      handOut(errorReply(std::string_view(inRequest, std::min<uint64_t>(64, limit)),
                         qfErrorMessage(qfErr_invalidArgument, kTextTooLarge)),
              outResult, outLength);
      return;
    }
    xmlConnectionInfo connection;
    runRequest(body, connection, outResult, outLength);
  });
}

int ssoRequest(const char* inAuthentication, const char* inLoginName, const char* inServer,
               const char** outResult, int32_t* outLength) {
  return guarded(outResult, outLength, [&] {
    const uint64_t limit = front().maxContentSize();
    std::string_view authentication, loginName, server;
    if (!boundedText(inAuthentication, limit, authentication) ||
        !boundedText(inLoginName, limit, loginName) || !boundedText(inServer, limit, server)) {
      handOut(errorReply("<", qfErrorMessage(qfErr_invalidArgument, kTextTooLarge)), outResult,
              outLength);
      return;
    }
    std::string sid;
    qfAccountInfo account;
    if (!authentication.empty() && !loginName.empty() &&
        qfAccountByName(std::string(loginName), account))
      sid = account.sid;
    const std::string body = xmlExports::soapLoginText(std::string(server), std::string(loginName),
                                                       sid, std::string(authentication));
    xmlConnectionInfo connection;
    connection.authType = xmlAuthentication::negotiate;
    connection.windowsAccount = true;
    connection.loginName = loginName;
    connection.password = sid;
    runRequest(body, connection, outResult, outLength);
  });
}

int wsdlRequest(const char* inQuery, const char* inOriginalUrl, const char** outResult,
                int32_t* outLength) {
  return guarded(outResult, outLength, [&] {
    runDescription(xmlDescriptions::describe_wsdl, inQuery, inOriginalUrl, outResult, outLength);
  });
}

int wsdlDocRequest(const char* inQuery, const char* inOriginalUrl, const char** outResult,
                   int32_t* outLength) {
  return guarded(outResult, outLength, [&] {
    runDescription(xmlDescriptions::describe_wsdl_doc, inQuery, inOriginalUrl, outResult,
                   outLength);
  });
}

void releaseResult(const char* inResult) {
  if (inResult == nullptr)
    return;
  std::unique_ptr<std::string> owner;
  {
    std::lock_guard<std::mutex> guard(gResultLock);
    auto entry = results().find(inResult);
    if (entry == results().end())
      return;
    owner = std::move(entry->second);
    results().erase(entry);
  }
}

int32_t setSessionTimeout(int32_t inSeconds) {
  try {
    return front().sessions().setSessionTimeout(inSeconds);
  } catch (...) {
    return front().sessions().sessionTimeout();
  }
}

} // extern "C"
