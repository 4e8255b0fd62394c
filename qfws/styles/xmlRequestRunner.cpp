#include "qfws/styles/xmlRequestRunner.h"

#include <fmt/format.h>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/threads/qfTimer.h"
#include "lattix/xml/qfJSON.h"
#include "qfws/styles/xmlJsonRpcStyle.h"
#include "qfws/styles/xmlRestStyle.h"
#include "qfws/styles/xmlSoapStyle.h"

namespace {

enum : int {
  style_soap = xmlStyleRequest::style_soap,
  style_jsonrpc = xmlStyleRequest::style_jsonrpc,
  style_restJson = xmlStyleRequest::style_restJson,
  style_restXml = xmlStyleRequest::style_restXml,
};

constexpr int kClientWebApp = 3;
constexpr int kClientKindOfStyle[] = {6, 5, 4, 4};
constexpr char kTypeXml[] = "text/xml; charset=utf-8";
constexpr char kTypeJson[] = "application/json; charset=utf-8";

bool isBlank(char inChar) {
  return inChar == '\t' || inChar == '\n' || inChar == '\r' || inChar == ' ';
}

} // namespace

std::unique_ptr<xmlStyleRequest>
xmlRequestRunner::makeStyle(std::string_view inBody, int inMethod, const std::string& inRestPath,
                            const qfHTTP::Headers& inArguments, xmlConnectionInfo& ioConnection,
                            uint16_t& ioStatus, qfHTTP::Headers& ioHeaders, size_t& outStart) {
  size_t theStart = 0;
  while (theStart < inBody.size() && isBlank(inBody[theStart]))
    ++theStart;
  outStart = theStart;
  const bool theJsonBody = theStart == inBody.size() || inBody[theStart] == '{';
  if (!inRestPath.empty())
    return std::make_unique<xmlRestStyle>(theJsonBody, inMethod, inRestPath, itsContext,
                                          inArguments, ioConnection, ioStatus, ioHeaders);
  if (theJsonBody)
    return std::make_unique<xmlJsonRpcStyle>(itsContext, inArguments, ioConnection, ioStatus,
                                             ioHeaders);
  return std::make_unique<xmlSoapStyle>(itsContext, inArguments, ioConnection, ioStatus, ioHeaders);
}

bool xmlRequestRunner::doRequest(std::string_view inBody, int inMethod,
                                 const std::string& inRestPath, const qfHTTP::Headers& inArguments,
                                 int /*inFormat*/, xmlConnectionInfo& ioConnection,
                                 std::string& outText, uint16_t& ioStatus,
                                 qfHTTP::Headers& ioHeaders) {
  const qfTimer theTimer;
  size_t theStart = 0;
  const std::unique_ptr<xmlStyleRequest> theStyleRequest = makeStyle(
      inBody, inMethod, inRestPath, inArguments, ioConnection, ioStatus, ioHeaders, theStart);
  xmlStyleRequest& theRunner = *theStyleRequest;
  const int theStyle = theRunner.state().style;
  if (ioConnection.clientKind != kClientWebApp)
    ioConnection.clientKind = kClientKindOfStyle[theStyle];

  {
    try {
      try {
        theRunner.run(inBody, theStart);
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
    const auto theType = ioHeaders.find("Content-Type");
    if (theStyle == style_jsonrpc) {
      if (theType == ioHeaders.end())
        ioHeaders["Content-Type"] = kTypeJson;
    } else if (theStyle == style_soap &&
               (theType == ioHeaders.end() || theType->second.find("xml") == std::string::npos))
      ioHeaders["Content-Type"] = kTypeXml;
  }
  const std::string& theCommand = theRunner.state().commandName.empty()
                                      ? std::string("unknown")
                                      : theRunner.state().commandName;
  const std::string& theAddress = ioConnection.loggedClientAddress.empty()
                                      ? ioConnection.clientAddress
                                      : ioConnection.loggedClientAddress;
  qfLog().logText(4, fmt::format("Request({}) from [{}:{}] executed in {} msec. Response size {} "
                                 "bytes.",
                                 theCommand, ioConnection.loginName, theAddress, theTimer.elapsed(),
                                 outText.size()));
  return true;
}

void xmlRequestRunner::refuseUncarriedCharacter(const xmlRoutedRequest& inRequest,
                                                uint32_t inCharacter,
                                                xmlConnectionInfo& ioConnection,
                                                std::string& outText, uint16_t& ioStatus,
                                                qfHTTP::Headers& ioHeaders) {
  size_t theStart = 0;
  const std::unique_ptr<xmlStyleRequest> theStyleRequest =
      makeStyle(inRequest.body, inRequest.method, inRequest.restPath, inRequest.arguments,
                ioConnection, ioStatus, ioHeaders, theStart);
  xmlStyleRequest& theRunner = *theStyleRequest;
  const int theStyle = theRunner.state().style;
  const std::string theDetail = qfJSON::uncarriedCharacterText(inCharacter);
  if (theStyle == style_jsonrpc)
    theRunner.fail(qfErrorMessage(xmlJsonRpcStyle::kErrJsonParse,
                                  std::string(xmlJsonRpcStyle::kTextJsonParse) + ": $d", 'd',
                                  theDetail));
  else
    theRunner.fail(qfErrorMessage(qfErr_invalidArgument, "The $d", 'd', theDetail.substr(4)));
  theRunner.write(outText);
  ioStatus = 400;
  ioHeaders["Content-Type"] = theStyle == style_soap ? kTypeXml : kTypeJson;
  qfLog().logFormat(2, "Request from [%s] refused: %s", ioConnection.clientAddress, theDetail);
}

bool xmlRequestRunner::doRequest(const xmlRoutedRequest& inRequest, xmlConnectionInfo& ioConnection,
                                 std::string& outText, uint16_t& ioStatus,
                                 qfHTTP::Headers& ioHeaders) {
  return doRequest(inRequest.body, inRequest.method, inRequest.restPath, inRequest.arguments,
                   inRequest.format, ioConnection, outText, ioStatus, ioHeaders);
}
