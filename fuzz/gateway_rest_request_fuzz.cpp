// A REST request as the gateway receives it (method, path, query, body) turned into the
// command for the central server, and a reply turned into the REST answer: every input gives
// a command or a qfException, never a crash. Input: one byte for the method, then the path,
// the query ("a=1&b=2") and the body separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lattix/core/qfException.h"
#include "fuzz/qfFuzzAccept.h"
#include "qfws/styles/restCommands.h"
#include "qfws/styles/xmlRestRequest.h"

namespace {

qfHTTP::Headers parseQuery(std::string_view inQuery) {
  qfHTTP::Headers query;
  while (!inQuery.empty()) {
    const size_t end = inQuery.find('&');
    const std::string_view pair = inQuery.substr(0, end);
    const size_t equal = pair.find('=');
    query.emplace(std::string(pair.substr(0, equal)), equal == std::string_view::npos
                                                          ? std::string()
                                                          : std::string(pair.substr(equal + 1)));
    if (end == std::string_view::npos)
      break;
    inQuery.remove_prefix(end + 1);
  }
  return query;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize == 0)
    return 0;
  static constexpr int kMethods[] = {restCommands::method_get, restCommands::method_put,
                                     restCommands::method_post, restCommands::method_delete};
  const int method = kMethods[inData[0] % 4];
  std::string_view rest(reinterpret_cast<const char*>(inData + 1), inSize - 1);
  const size_t first = rest.find('\n');
  const std::string path(rest.substr(0, first));
  std::string_view queryText, body;
  if (first != std::string_view::npos) {
    rest.remove_prefix(first + 1);
    const size_t second = rest.find('\n');
    queryText = rest.substr(0, second);
    if (second != std::string_view::npos)
      body = rest.substr(second + 1);
  }
  const bool json = xmlRestRequest::isJsonBody(body);
  pugi::xml_document document;
  try {
    pugi::xml_node command = xmlRestRequest::buildCommand(body, json, path, document);
    xmlRestRequest::addArguments(command, method, path, parseQuery(queryText), json, nullptr);
    qfFuzzAccepted();
  } catch (const qfException&) {
  }
  // The same body as a reply of the central server.
  pugi::xml_document reply;
  pugi::xml_node envelope = reply.append_child("soap:Envelope");
  pugi::xml_node replyBody = envelope.append_child("soap:Body");
  for (pugi::xml_node child : document.document_element().children())
    replyBody.append_copy(child);
  uint16_t status = 200;
  std::string text;
  try {
    xmlRestRequest::formReply(replyBody, method, path, json, (inData[0] & 8) != 0,
                              (inData[0] & 16) != 0, status, text);
  } catch (const qfException&) {
  }
  return 0;
}
