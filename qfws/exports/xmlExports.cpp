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
  static std::map<const char*, std::unique_ptr<std::string>> theResults;
  return theResults;
}

std::once_flag gFirstCall;

// The front the functions run on: one a caller installed (ScopedFront), else the library's
// own, built on first use.
std::atomic<xmlExportsFront*> gInstalled{nullptr};

xmlExportsFront& front() {
  if (xmlExportsFront* theInstalled = gInstalled.load())
    return *theInstalled;
  static xmlExportsFront theOwn(xmlExportsFront::librarySettings());
  return theOwn;
}

// The common start of every request function.
void beginCall() {
  std::call_once(gFirstCall, [] { qfProcess::startNetwork(); });
  qfThread::registerMainThread();
}

// The common end: the text is handed out and entered in the registry.
void handOut(std::string inText, const char** outResult, int32_t* outLength) {
  auto theOwner = std::make_unique<std::string>(std::move(inText));
  const char* theText = theOwner->c_str();
  const auto theLength = static_cast<int32_t>(theOwner->size());
  {
    std::lock_guard<std::mutex> theGuard(gResultLock);
    results().emplace(theText, std::move(theOwner));
  }
  *outResult = theText;
  *outLength = theLength;
}

// A text given by the caller, read up to its terminating zero but no further than inLimit
// bytes. False when it is longer.
bool boundedText(const char* inText, uint64_t inLimit, std::string_view& outText) {
  if (inText == nullptr) {
    outText = std::string_view();
    return true;
  }
  const size_t theLength = ::strnlen(inText, static_cast<size_t>(inLimit) + 1);
  if (theLength > inLimit)
    return false;
  outText = std::string_view(inText, theLength);
  return true;
}

// The error reply for a request that could not be run, in the style its text begins with.
std::string errorReply(std::string_view inPrefix, const qfErrorMessage& inError) {
  size_t theStart = 0;
  while (theStart < inPrefix.size() && std::strchr(" \t\r\n", inPrefix[theStart]) != nullptr)
    ++theStart;
  if (theStart == inPrefix.size() || inPrefix[theStart] == '{')
    return fmt::format("{{\"jsonrpc\":\"2.0\",\"error\":{{\"code\":{},\"message\":\"{}\"}},"
                       "\"id\":null}}",
                       inError.errorValue(), inError.getText());
  pugi::xml_document theReply;
  pugi::xml_node theBody = xmlSoap::createEnvelope(theReply, "soap", true);
  xmlSoap::writeFault(theBody, "soap", inError);
  std::string theText;
  qfXMLUtil::printXML(theReply, theText);
  return theText;
}

// Runs one body through the request operation and hands out the reply.
void runRequest(std::string_view inBody, xmlConnectionInfo& ioConnection, const char** outResult,
                int32_t* outLength) {
  handOut(front().request(inBody, ioConnection), outResult, outLength);
}

void runDescription(xmlDescriptions::Description inWhich, const char* inQuery,
                    const char* inOriginalUrl, const char** outResult, int32_t* outLength) {
  xmlExportsFront& theFront = front();
  std::string_view theQuery;
  std::string_view theUrl;
  if (!boundedText(inQuery, theFront.maxContentSize(), theQuery) ||
      !boundedText(inOriginalUrl, theFront.maxContentSize(), theUrl)) {
    handOut(errorReply("<", qfErrorMessage(qfErr_invalidArgument, kTextTooLarge)), outResult,
            outLength);
    return;
  }
  handOut(theFront.describe(inWhich, std::string(theUrl), xmlExports::parseQuery(theQuery)),
          outResult, outLength);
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
  } catch (const std::exception& theError) {
    try {
      handOut(errorReply("<", fromException(theError)), outResult, outLength);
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
  std::string theQuery(inQuery);
  for (char& theChar : theQuery)
    if (theChar == '?')
      theChar = '&';
  return qfHTTP::parseQuery(theQuery);
}

std::string soapLoginText(const std::string& inServer, const std::string& inLoginName,
                          const std::string& inPassword, const std::string& inAuthentication) {
  pugi::xml_document theDocument;
  qfXMLTinyWriter theWriter(theDocument);
  theWriter.startElement("soap:Envelope");
  theWriter.startElement("soap:Body");
  theWriter.startElement("Login");
  theWriter.elementWithText("server", inServer.c_str());
  theWriter.elementWithText("loginName", inLoginName.c_str());
  theWriter.elementWithText("password", inPassword.c_str());
  theWriter.elementWithText("authentication", inAuthentication.c_str());
  theWriter.elementWithText("replaceControlCharacters", "1");
  theWriter.endElement();
  theWriter.endElement();
  theWriter.endElement();
  std::string theText;
  qfXMLUtil::printXML(theDocument, theText);
  return theText;
}

ScopedFront::ScopedFront(xmlExportsFront& ioFront) : itsPrevious(gInstalled.exchange(&ioFront)) {}

ScopedFront::~ScopedFront() {
  gInstalled.store(itsPrevious);
}

size_t resultCount() {
  std::lock_guard<std::mutex> theGuard(gResultLock);
  return results().size();
}

} // namespace xmlExports

extern "C" {

int xmlRequest(const char* inRequest, const char** outResult, int32_t* outLength) {
  return guarded(outResult, outLength, [&] {
    const uint64_t theLimit = front().maxContentSize();
    std::string_view theBody;
    if (!boundedText(inRequest, theLimit, theBody)) {
      // The text is longer than the limit: its first bytes tell its style.
      handOut(errorReply(std::string_view(inRequest, std::min<uint64_t>(64, theLimit)),
                         qfErrorMessage(qfErr_invalidArgument, kTextTooLarge)),
              outResult, outLength);
      return;
    }
    xmlConnectionInfo theConnection;
    runRequest(theBody, theConnection, outResult, outLength);
  });
}

int ssoRequest(const char* inAuthentication, const char* inLoginName, const char* inServer,
               const char** outResult, int32_t* outLength) {
  return guarded(outResult, outLength, [&] {
    const uint64_t theLimit = front().maxContentSize();
    std::string_view theAuthentication, theLoginName, theServer;
    if (!boundedText(inAuthentication, theLimit, theAuthentication) ||
        !boundedText(inLoginName, theLimit, theLoginName) ||
        !boundedText(inServer, theLimit, theServer)) {
      handOut(errorReply("<", qfErrorMessage(qfErr_invalidArgument, kTextTooLarge)), outResult,
              outLength);
      return;
    }
    std::string theSid;
    qfAccountInfo theAccount;
    if (!theAuthentication.empty() && !theLoginName.empty() &&
        qfAccountByName(std::string(theLoginName), theAccount))
      theSid = theAccount.sid;
    const std::string theBody = xmlExports::soapLoginText(
        std::string(theServer), std::string(theLoginName), theSid, std::string(theAuthentication));
    xmlConnectionInfo theConnection;
    theConnection.authType = xmlAuthentication::negotiate;
    theConnection.windowsAccount = true;
    theConnection.loginName = theLoginName;
    theConnection.password = theSid;
    runRequest(theBody, theConnection, outResult, outLength);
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
  std::unique_ptr<std::string> theOwner;
  {
    std::lock_guard<std::mutex> theGuard(gResultLock);
    auto theEntry = results().find(inResult);
    if (theEntry == results().end())
      return;
    theOwner = std::move(theEntry->second);
    results().erase(theEntry);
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
