/*
 * Picks the request style for an incoming body, runs it, and turns its outcome into reply text,
 * status and headers. makeStyle chooses the style by REST path and by the body's first non-blank
 * character. doRequest hands JSON arrays to doBatch; otherwise it runs the style, turns thrown
 * errors into the style's failure reply, writes it, labels its Content-Type and logs the command
 * and its timing. refuseText builds a failure reply in the request's style without running any
 * command.
 */
#include "qfws/styles/xmlRequestRunner.h"

#include <fmt/format.h>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/threads/qfTimer.h"
#include "lattix/xml/qfJSON.h"
#include "qfws/styles/xmlJsonRpcBatch.h"
#include "qfws/styles/xmlJsonRpcStyle.h"
#include "qfws/styles/xmlRestStyle.h"
#include "qfws/styles/xmlSoapStyle.h"

namespace {

// Local names for the style values, which also index kClientKindOfStyle.
enum : int {
  style_soap = xmlStyleRequest::style_soap,
  style_jsonrpc = xmlStyleRequest::style_jsonrpc,
  style_restJson = xmlStyleRequest::style_restJson,
  style_restXml = xmlStyleRequest::style_restXml,
};

constexpr int kClientWebApp = 3;
// One client kind per style, indexed by the style value; the JSON-RPC tests expect 5.
constexpr int kClientKindOfStyle[] = {6, 5, 4, 4};
constexpr char kTypeXml[] = "text/xml; charset=utf-8";
constexpr char kTypeJson[] = "application/json; charset=utf-8";

// The reply's form is the style's, whatever the request asked for: the negotiated type stays
// when it names that form (application/soap+xml for SOAP, say), else the form's own type.
void labelReply(int inStyle, qfHTTP::Headers& ioHeaders) {
  const bool json = inStyle == style_jsonrpc || inStyle == style_restJson;
  const auto type = ioHeaders.find("Content-Type");
  // For example, application/soap+xml contains xml, so a SOAP reply keeps it, while a JSON reply
  // labelled text/xml is relabelled with kTypeJson.
  const bool fits =
      type != ioHeaders.end() && qfContainsNoCase(type->second, json ? "application/json" : "xml");
  if (!fits)
    ioHeaders["Content-Type"] = json ? kTypeJson : kTypeXml;
}

// The four JSON blank characters, used to find the body's first meaningful character.
bool isBlank(char inChar) {
  return inChar == '\t' || inChar == '\n' || inChar == '\r' || inChar == ' ';
}

} // namespace

std::unique_ptr<xmlStyleRequest>
xmlRequestRunner::makeStyle(std::string_view inBody, int inMethod, const std::string& inRestPath,
                            const qfHTTP::Headers& inArguments, xmlConnectionInfo& ioConnection,
                            uint16_t& ioStatus, qfHTTP::Headers& ioHeaders, size_t& outStart) {
  size_t start = 0;
  while (start < inBody.size() && isBlank(inBody[start]))
    ++start;
  outStart = start;
  // An empty or all-blank body counts as JSON, so a blank request is answered by the JSON-RPC
  // style with a parse error.
  const bool jsonBody = start == inBody.size() || inBody[start] == '{';
  // A REST path wins over the body's form; jsonBody only tells the REST style which form the body
  // holds.
  if (!inRestPath.empty())
    return std::make_unique<xmlRestStyle>(jsonBody, inMethod, inRestPath, itsContext, inArguments,
                                          ioConnection, ioStatus, ioHeaders);
  if (jsonBody)
    return std::make_unique<xmlJsonRpcStyle>(itsContext, inArguments, ioConnection, ioStatus,
                                             ioHeaders);
  return std::make_unique<xmlSoapStyle>(itsContext, inArguments, ioConnection, ioStatus, ioHeaders);
}

bool xmlRequestRunner::doRequest(std::string_view inBody, int inMethod,
                                 const std::string& inRestPath, const qfHTTP::Headers& inArguments,
                                 int inFormat, xmlConnectionInfo& ioConnection,
                                 std::string& outText, uint16_t& ioStatus,
                                 qfHTTP::Headers& ioHeaders, bool* outDownloaded) {
  if (outDownloaded != nullptr)
    *outDownloaded = false;
  // Arrays are treated as batches only outside REST paths.
  if (inRestPath.empty() && xmlJsonRpcBatch::isBatch(inBody))
    return doBatch(inBody, inMethod, inArguments, inFormat, ioConnection, outText, ioStatus,
                   ioHeaders);
  const qfTimer timer;
  size_t start = 0;
  const std::unique_ptr<xmlStyleRequest> styleRequest = makeStyle(
      inBody, inMethod, inRestPath, inArguments, ioConnection, ioStatus, ioHeaders, start);
  xmlStyleRequest& runner = *styleRequest;
  const int style = runner.state().style;
  // A web-app client keeps its kind; every other connection takes the kind of this request's
  // style.
  if (ioConnection.clientKind != kClientWebApp)
    ioConnection.clientKind = kClientKindOfStyle[style];

  {
    try {
      try {
        // Errors thrown while running become the style's failure reply, so write below still
        // produces an answer in the style's form.
        runner.run(inBody, start);
      } catch (const qfException& error) {
        runner.fail(error.errorMessage());
      } catch (const std::exception& error) {
        runner.fail(fromException(error));
      }
      // A download answers with the file as it came, its headers already merged.
      if (runner.downloaded()) {
        outText = runner.takeContent();
        if (outDownloaded != nullptr)
          *outDownloaded = true;
        return true;
      }
      runner.write(outText);
    } catch (const std::exception& error) {
      // Writing the reply itself failed (out of memory): the error's text alone.
      outText = fromException(error).getText();
      ioStatus = 500;
    }
    // This also runs after the 500 text, so that reply carries a content type too.
    labelReply(style, ioHeaders);
  }
  // Requests that fail before a command name is set are logged as unknown.
  const std::string& command =
      runner.state().commandName.empty() ? std::string("unknown") : runner.state().commandName;
  const std::string& address = ioConnection.loggedClientAddress.empty()
                                   ? ioConnection.clientAddress
                                   : ioConnection.loggedClientAddress;
  qfLog().logText(4, fmt::format("Request({}) from [{}:{}] executed in {} msec. Response size {} "
                                 "bytes.",
                                 command, ioConnection.loginName, address, timer.elapsed(),
                                 outText.size()));
  return true;
}

void xmlRequestRunner::refuseText(const xmlRoutedRequest& inRequest, uint16_t inStatus,
                                  const std::string& inDetail, xmlConnectionInfo& ioConnection,
                                  std::string& outText, uint16_t& ioStatus,
                                  qfHTTP::Headers& ioHeaders) {
  size_t start = 0;
  const std::unique_ptr<xmlStyleRequest> styleRequest =
      makeStyle(inRequest.body, inRequest.method, inRequest.restPath, inRequest.arguments,
                ioConnection, ioStatus, ioHeaders, start);
  xmlStyleRequest& runner = *styleRequest;
  const int style = runner.state().style;
  const std::string& detail = inDetail;
  // JSON-RPC reports the refusal as a parse error carrying the detail unchanged. Other styles drop
  // the detail's first four characters and prefix The, so a detail starting with "the character"
  // reads "The character".
  if (style == style_jsonrpc)
    runner.fail(qfErrorMessage(xmlJsonRpcStyle::kErrJsonParse,
                               std::string(xmlJsonRpcStyle::kTextJsonParse) + ": $d", 'd', detail));
  else
    runner.fail(qfErrorMessage(qfErr_invalidArgument, "The $d", 'd', detail.substr(4)));
  runner.write(outText);
  // The status is set after write, so the caller's status replaces whatever the failure reply set.
  ioStatus = inStatus;
  labelReply(style, ioHeaders);
  qfLog().logFormat(2, "Request from [%s] refused: %s", ioConnection.clientAddress, detail);
}

bool xmlRequestRunner::doRequest(const xmlRoutedRequest& inRequest, xmlConnectionInfo& ioConnection,
                                 std::string& outText, uint16_t& ioStatus,
                                 qfHTTP::Headers& ioHeaders) {
  // Unpacks a routed request into the body-based overload.
  return doRequest(inRequest.body, inRequest.method, inRequest.restPath, inRequest.arguments,
                   inRequest.format, ioConnection, outText, ioStatus, ioHeaders);
}
