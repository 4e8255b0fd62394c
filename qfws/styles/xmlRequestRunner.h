// xmlRequestRunner: the one operation every command request of the gateway runs through. It
// picks the request's style (SOAP, JSON-RPC, REST with a JSON or an XML body) from the path
// and the body, runs it, turns every failure into the style's error reply, sets the reply's
// content type and logs the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lattix/http/qfHTTP.h"
#include "qfws/styles/xmlRoutedRequest.h"
#include "qfws/styles/xmlStyleRequest.h"

class xmlRequestRunner {
public:
  // The parts of inContext outlive the runner.
  explicit xmlRequestRunner(const xmlStyleContext& inContext) : itsContext(inContext) {}

  // Runs one SOAP, JSON-RPC or REST request and writes its reply into outText, the HTTP status
  // into ioStatus (preset 200) and extra headers into ioHeaders. Never throws a standard
  // exception: every failure becomes an error reply. A body that is an array is a JSON-RPC
  // batch (doBatch). outDownloaded, when given, tells whether the reply is a downloaded file.
  bool doRequest(std::string_view inBody, int inMethod, const std::string& inRestPath,
                 const qfHTTP::Headers& inArguments, int inFormat, xmlConnectionInfo& ioConnection,
                 std::string& outText, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders,
                 bool* outDownloaded = nullptr);
  // The same for a request as routing hands it over.
  bool doRequest(const xmlRoutedRequest& inRequest, xmlConnectionInfo& ioConnection,
                 std::string& outText, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // Refuses a request whose text could not be taken (qfTextDecoding: a character above
  // U+00FF, malformed UTF-8, an unsupported charset) instead of running it on different data:
  // status inStatus (400 or 415) with a SOAP fault (293), a JSON-RPC error (32700) or a REST
  // error (293) whose message holds inDetail, the refusal's sentence.
  void refuseText(const xmlRoutedRequest& inRequest, uint16_t inStatus, const std::string& inDetail,
                  xmlConnectionInfo& ioConnection, std::string& outText, uint16_t& ioStatus,
                  qfHTTP::Headers& ioHeaders);

private:
  // Runs the elements of a JSON-RPC batch in order and answers the array of their replies
  // (status 200; 204 when all were notifications). A body that is no array, or an empty one,
  // gets one error reply. Defined in xmlJsonRpcBatch.cpp.
  bool doBatch(std::string_view inBody, int inMethod, const qfHTTP::Headers& inArguments,
               int inFormat, xmlConnectionInfo& ioConnection, std::string& outText,
               uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // Writes a JSON-RPC error reply (id null) for inError.
  void writeJsonRpcError(int inMethod, const qfHTTP::Headers& inArguments,
                         const qfErrorMessage& inError, xmlConnectionInfo& ioConnection,
                         std::string& outText, uint16_t& ioStatus, qfHTTP::Headers& ioHeaders);
  // The style object for a request with this body and REST path; outStart receives the
  // position of the body's first non-blank character.
  std::unique_ptr<xmlStyleRequest> makeStyle(std::string_view inBody, int inMethod,
                                             const std::string& inRestPath,
                                             const qfHTTP::Headers& inArguments,
                                             xmlConnectionInfo& ioConnection, uint16_t& ioStatus,
                                             qfHTTP::Headers& ioHeaders, size_t& outStart);

  const xmlStyleContext& itsContext;
};
