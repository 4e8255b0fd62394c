// A REST request as the gateway receives it (method, path, query, body) turned into the
// command for the central server, and a reply turned into the REST answer: every input gives
// a command or a qfException, never a crash. Input: one byte for the method, then the path,
// the query ("a=1&b=2") and the body separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lattix/core/qfException.h"
#include "qfws/styles/restCommands.h"
#include "qfws/styles/xmlRestRequest.h"

namespace {

qfHTTP::Headers parseQuery(std::string_view inQuery) {
  qfHTTP::Headers theQuery;
  while (!inQuery.empty()) {
    const size_t theEnd = inQuery.find('&');
    const std::string_view thePair = inQuery.substr(0, theEnd);
    const size_t theEqual = thePair.find('=');
    theQuery.emplace(std::string(thePair.substr(0, theEqual)),
                     theEqual == std::string_view::npos
                         ? std::string()
                         : std::string(thePair.substr(theEqual + 1)));
    if (theEnd == std::string_view::npos)
      break;
    inQuery.remove_prefix(theEnd + 1);
  }
  return theQuery;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize == 0)
    return 0;
  static constexpr int kMethods[] = {restCommands::method_get, restCommands::method_put,
                                     restCommands::method_post, restCommands::method_delete};
  const int theMethod = kMethods[inData[0] % 4];
  std::string_view theRest(reinterpret_cast<const char*>(inData + 1), inSize - 1);
  const size_t theFirst = theRest.find('\n');
  const std::string thePath(theRest.substr(0, theFirst));
  std::string_view theQueryText, theBody;
  if (theFirst != std::string_view::npos) {
    theRest.remove_prefix(theFirst + 1);
    const size_t theSecond = theRest.find('\n');
    theQueryText = theRest.substr(0, theSecond);
    if (theSecond != std::string_view::npos)
      theBody = theRest.substr(theSecond + 1);
  }
  const bool theJson = xmlRestRequest::isJsonBody(theBody);
  pugi::xml_document theDocument;
  try {
    pugi::xml_node theCommand =
        xmlRestRequest::buildCommand(theBody, theJson, thePath, theDocument);
    xmlRestRequest::addArguments(theCommand, theMethod, thePath, parseQuery(theQueryText), theJson,
                                 nullptr);
  } catch (const qfException&) {
  }
  // The same body as a reply of the central server.
  pugi::xml_document theReply;
  pugi::xml_node theEnvelope = theReply.append_child("soap:Envelope");
  pugi::xml_node theReplyBody = theEnvelope.append_child("soap:Body");
  for (pugi::xml_node theChild : theDocument.document_element().children())
    theReplyBody.append_copy(theChild);
  uint16_t theStatus = 200;
  std::string theText;
  try {
    xmlRestRequest::formReply(theReplyBody, theMethod, thePath, theJson, (inData[0] & 8) != 0,
                              (inData[0] & 16) != 0, theStatus, theText);
  } catch (const qfException&) {
  }
  return 0;
}
