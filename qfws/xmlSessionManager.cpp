#include "qfws/xmlSessionManager.h"

#include "lattix/core/qfErrors.h"

namespace {

constexpr const char kTextCannotExecute[] =
    "Unable to execute the command. This gateway does not forward commands to the central "
    "server yet.";
constexpr int32_t kCannotExecuteValue = qfErr_notSupported;

constexpr const char kTypeXml[] = "text/xml; charset=utf-8";
constexpr const char kTypeJson[] = "application/json; charset=utf-8";

std::string_view skipBlanks(std::string_view inText) {
  size_t i = 0;
  while (i < inText.size() &&
         (inText[i] == ' ' || inText[i] == '\t' || inText[i] == '\r' || inText[i] == '\n'))
    ++i;
  return inText.substr(i);
}

std::string soapFault(int32_t inValue, const std::string& inText) {
  const std::string theValue = std::to_string(inValue);
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body><soap:Fault>"
         "<faultcode>soap:Client</faultcode><faultstring>" +
         inText + "</faultstring><detail><qffaultdetails><message>" + inText +
         "</message><errorcode>" + theValue +
         "</errorcode></qffaultdetails></detail></soap:Fault></soap:Body></soap:Envelope>";
}

std::string jsonError(int32_t inValue, const std::string& inText) {
  return "{\"code\":" + std::to_string(inValue) + ",\"message\":\"" + inText + "\"}";
}

} // namespace

void xmlSessionManager::ConnectionInfo::resetSession() {
  // No session is ever opened implicitly yet, so there is nothing to close.
  sessionId.clear();
  keepSessionOnReset = true;
}

bool xmlSessionManager::ConnectionInfo::sameCredentials(const ConnectionInfo& inOther) const {
  return authType == inOther.authType && loginName == inOther.loginName &&
         password == inOther.password && server == inOther.server &&
         windowsAccount == inOther.windowsAccount;
}

xmlSessionManager& xmlSessionManager::instance() {
  static xmlSessionManager theManager;
  return theManager;
}

bool xmlSessionManager::doRequest(const Request& inRequest, ConnectionInfo& ioInfo,
                                  std::string& outBody, uint16_t& ioStatus,
                                  qfHTTP::Headers& ioHeaders) {
  const std::string_view theBody = skipBlanks(inRequest.body);
  const bool theJsonBody = theBody.empty() || theBody.front() == '{';
  const std::string theText = kTextCannotExecute;
  if (!inRequest.restPath.empty()) {
    if (ioInfo.clientKind != 3)
      ioInfo.clientKind = 4;
    if (theJsonBody) {
      outBody = "{\"error\":" + jsonError(kCannotExecuteValue, theText) + "}";
      ioHeaders["Content-Type"] = kTypeJson;
    } else {
      outBody = "<response><error><code>" + std::to_string(kCannotExecuteValue) +
                "</code><message>" + theText + "</message></error></response>";
      ioHeaders["Content-Type"] = kTypeXml;
    }
    ioStatus = 400;
  } else if (theJsonBody) {
    if (ioInfo.clientKind != 3)
      ioInfo.clientKind = 5;
    outBody = "{\"jsonrpc\":\"2.0\",\"error\":" + jsonError(kCannotExecuteValue, theText) +
              ",\"id\":null}";
    ioHeaders["Content-Type"] = kTypeJson;
    ioStatus = 400;
  } else {
    if (ioInfo.clientKind != 3)
      ioInfo.clientKind = 6;
    outBody = soapFault(kCannotExecuteValue, theText);
    const auto theType = ioHeaders.find("Content-Type");
    if (theType == ioHeaders.end() || theType->second.find("xml") == std::string::npos)
      ioHeaders["Content-Type"] = kTypeXml;
    ioStatus = 200;
  }
  return true;
}

void xmlSessionManager::signInCallback(const Request& /*inRequest*/, ConnectionInfo& /*ioInfo*/,
                                       std::string& outBody, uint16_t& ioStatus,
                                       qfHTTP::Headers& /*ioHeaders*/) {
  outBody.clear();
  ioStatus = 501;
}

void xmlSessionManager::describe(Description /*inWhich*/, const std::string& /*inOriginalUrl*/,
                                 const qfHTTP::Headers& /*inArguments*/, std::string& outBody,
                                 uint16_t& ioStatus) {
  outBody.clear();
  ioStatus = 501;
}

void xmlSessionManager::matchAuthenticationWithActiveSession(ConnectionInfo& ioInfo) {
  // No session exists to match yet.
  ioInfo.sessionId.clear();
}

void xmlSessionManager::removeAllSessions() {}
