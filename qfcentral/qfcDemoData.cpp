/*
 * Loads the built-in demo data. It parses the embedded XML text and runs each element child of its
 * root as one command through the dispatcher under the given session, then returns how many ran.
 */
#include "qfcentral/qfcDemoData.h"

#include "lattix/core/qfException.h"
#include "qfcentral/qfcDemoDataText.h"
#include "qfcentral/qfcErrors.h"

namespace qfcDemoData {

std::string_view text() {
  return kDemoDataText;
}

size_t load(qfcDispatcher& ioDispatcher, const qfcSession& inSession) {
  pugi::xml_document document;
  const std::string_view data = text();
  const pugi::xml_parse_result parsed = document.load_buffer(data.data(), data.size());
  if (!parsed)
    throw qfException(qfcErr_invalidXML, kTextInvalidCommandXML, 'e',
                      std::string("demo data: ") + parsed.description());
  size_t count = 0;
  for (pugi::xml_node command : document.document_element().children()) {
    if (command.type() != pugi::node_element)
      continue;
    // Each command is copied into its own request document, because execute takes a whole
    // document.
    pugi::xml_document request;
    request.append_copy(command);
    pugi::xml_document reply;
    try {
      ioDispatcher.execute(request, &inSession, reply);
    } catch (const qfException& e) {
      throw qfException(qfErrorMessage(
          e.errorMessage().errorValue(), "Demo data, command $n ($c): $e", 'n',
          static_cast<int>(count + 1), 'c', command.name(), 'e', e.errorMessage().getText()));
    }
    ++count;
  }
  return count;
}

} // namespace qfcDemoData
